"""Recording fakes of base, master and device drivers, and of the front-end
objects the driver registry keeps.

Every fake writes what is done to it into a shared ``Journal`` (a list of
tuples), so a test can check which calls happened and in which order across
all objects, the registry's debug lines included (a ``RecordingLogger`` made
with that journal).

The fakes register and unregister themselves the way the real drivers do:
a base driver registers in its constructor and, when closed, clears
``_active`` and removes itself from the registry; a master registers in its
constructor and when it connects; a device driver registers its port when it
connects and unregisters it (with ``force`` None) from its own
``disconnect``.
"""

from types import SimpleNamespace


def front_end(logger):
    """The front end's main object as the registry sees it."""
    return SimpleNamespace(_logger=logger)


class FrontEndDevice:
    """The front end's device object: the fields renaming updates."""

    def __init__(self, address, port):
        self._port = (address, port)
        self._device = SimpleNamespace(_address=address)


class FrontEndMaster:
    """The front end's master object: its master driver and address."""

    def __init__(self, master, address=None):
        self._master = master
        self.address = master.address if address is None else address
