"""The project's markdown documents as tests read them: a section under its
``## `` heading, the code blocks of a text (python, shell) and those of
some sections as one module (docs/FRONTEND.md's front end: ``front_end``),
and the names a column of its tables lists."""

import pathlib
import re
import textwrap
import types

FRONTEND_DOCUMENT = pathlib.Path(__file__).resolve().parents[2] / "docs" / "FRONTEND.md"


def section(text, title):
    """The part of ``text`` under the heading ``## <title>``, down to the
    next such heading."""
    return text.split("\n## %s\n" % title)[1].split("\n## ")[0]


# The sections of docs/FRONTEND.md whose code blocks, as one module, are its
# front end.
FRONT_END_SECTIONS = ("A minimal front end", "Two sessions")


def front_end():
    """The module that the front-end code blocks of docs/FRONTEND.md make,
    taken as they stand."""
    code = sections_code(FRONTEND_DOCUMENT.read_text(encoding="utf-8"), FRONT_END_SECTIONS)
    module = types.ModuleType("frontend_document")
    exec(compile(code, "%s (code blocks)" % FRONTEND_DOCUMENT.name, "exec"), module.__dict__)
    return module


def sections_code(text, titles):
    """The python code blocks of the sections ``titles`` of ``text``, in
    order, joined into one module's source."""
    return "\n".join(block for title in titles for block in code_blocks(section(text, title)))


def code_blocks(text, language="python"):
    """The code blocks of a markdown text in ``language`` (``"sh"`` for the
    shell's), in order (indented ones, of a list item, taken out of their
    indent)."""
    pattern = r"^ *```%s\n(.*?)^ *```" % re.escape(language)
    return [textwrap.dedent(block) for block in re.findall(pattern, text, re.S | re.M)]


def column_names(text, column=0):
    """The names in backticks that a column of the tables of ``text`` lists
    (``column`` 0: the first; ``name(args)`` gives ``name``), header rows
    included."""
    names = set()
    for line in text.splitlines():
        if line.startswith("| "):
            names.update(re.findall(r"`([A-Za-z_]\w*)", line.split("|")[column + 1]))
    return names
