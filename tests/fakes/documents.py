"""The project's markdown documents as tests read them: a section under its
``## `` heading, and the python code blocks of a text."""

import re
import textwrap


def section(text, title):
    """The part of ``text`` under the heading ``## <title>``, down to the
    next such heading."""
    return text.split("\n## %s\n" % title)[1].split("\n## ")[0]


def code_blocks(text):
    """The python code blocks of a markdown text, in order (indented ones,
    of a list item, taken out of their indent)."""
    return [textwrap.dedent(block)
            for block in re.findall(r"^ *```python\n(.*?)^ *```", text, re.S | re.M)]
