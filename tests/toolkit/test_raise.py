"""The raisers that format a message (vb::fail, vb::fail_overflow) in a small
module built for the test (probe/vbprobe_raise.cpp): objects and handles
reach the format as their pointers, C text and numbers as they are; any
other argument is refused when it compiles."""

import subprocess

import pytest

from fakes.child import run_python


OBJECTS = ["o'k", 42, None, ["a", 1]]


def test_objects_handles_text_and_numbers_reach_the_format(probe_dir):
    """In a child process: where an object went through the C varargs as
    it was, GCC passed its address, which the format read as an object (a
    crash)."""
    messages = run_python("""
        sys.path.insert(0, sys.argv[1])
        import vbprobe_raise
        from velmora.base import Brandolt

        out = []
        for obj in %r:
            for raiser, error in ((vbprobe_raise.fail_with, ValueError),
                                  (vbprobe_raise.overflow_with, Brandolt._FieldOverflowError)):
                try:
                    raiser(obj)
                except error as e:
                    out.append(str(e))
        print(json.dumps(out))
    """ % (OBJECTS,), args=[str(probe_dir)])
    assert messages == [m for obj in OBJECTS for m in (
        "%r / %s / text / 7 / -2 / %r" % (obj, obj, obj), "%r does not fit (field)" % repr(obj))]


REFUSAL = "vb::fail/vb::fail_overflow: pass an object as nb::handle"


@pytest.mark.parametrize("case", [1, 2, 3], ids=["std::string", "std::string_view", "accessor"])
def test_what_cannot_reach_the_format_does_not_compile(probe_dir, case):
    """Through C varargs each would reach the format as its bytes (or, with
    GCC, its address) and be read as a pointer or a number."""
    done = subprocess.run(["cmake", "--build", str(probe_dir), "--target",
                           "vbprobe_refused_%d" % case], capture_output=True, text=True)
    output = done.stdout + done.stderr
    assert done.returncode != 0 and REFUSAL in output, output
