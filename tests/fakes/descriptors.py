"""The file descriptors of the process, for the checks that a test leaves
none open: ``open_descriptors()`` answers each open one as a pair (its
number as text, what it refers to: ``socket:[inode]``, ``pipe:[inode]``, a
path), and ``opened_since(before)`` those open now that were not open, or
referred to something else, when ``before`` was taken.

A test's process runs other tests' leftovers too (an earlier test's fake
master or connection, closed by its own thread or a finalizer on its own
time): a check compares what was added, so that a descriptor closed
meanwhile by something else is not counted as the test's, and it compares
pairs, so that a socket the test leaves open on the number of one closed
meanwhile is counted all the same."""

import os

FOLDER = "/proc/self/fd"


def open_descriptors():
    """The process's open descriptors as (number, target) pairs."""
    found = set()
    for fd in os.listdir(FOLDER):
        try:
            found.add((fd, os.readlink(os.path.join(FOLDER, fd))))
        except FileNotFoundError:
            # the listing's own descriptor, closed once it is read, or one
            # closed by another thread meanwhile
            pass
    return found


def opened_since(before):
    """The descriptors open now that ``before`` (an ``open_descriptors()``)
    does not hold."""
    return open_descriptors() - before
