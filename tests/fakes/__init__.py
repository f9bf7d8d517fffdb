"""Stand-ins for what surrounds the code under test, one module per role:

- ``frontend``: the front end's main object (``_logger``), master object,
  per-device object (with its drivers and its IODD's error texts) and
  communication object (``ioc``).
- ``base_driver``: base-driver families, one class per driver name.
- ``master_driver``: a master driver at an address, of a base-driver family;
  and a master on the framework's own master class.
- ``device_driver``: a device driver on a port of a master.
- ``comm_driver``: the event-buffering mixin with a transport's containers.
- ``logger``: the recording logger.
- ``journal``: the record of calls the fakes keep, alone or shared.
- ``clock``: ``time.sleep`` and ``time.time`` that let no time pass.
- ``network``: an HTTP server on loopback and the host's interface entries.
- ``usb_vendor``: a test vendor on the real USB serial classes (base driver,
  master driver, device driver, event mixin) and the records of the host's
  serial ports.
- ``ble``: a radio of fake BLE masters with scanner and client classes in
  the BLE library's shape, and a test vendor on the real BLE classes.
- ``tmg_link``: the TMG master protocol class on a scripted link.
- ``toy_vendor``: a small vendor on the real TCP master and UDP base
  transports, whose fake masters are in ``tests/peers``.
- ``lifetime``: what a fixture makes for a test, closed or disconnected
  when the test is over.
- ``threads``: the threads a test started (dummy threads left out) and the
  wait for their end, bounded as only a hang runs it out; threads started
  and joined together, a lock held by another thread.
- ``child``: a child interpreter for import scenarios and for what a process
  chooses once (the plot back end), with its arguments and environment; and
  a script run to the interpreter's own end (``run_to_end``), for how a
  program ends with threads inside the package; and a script running in the
  background (``Running``; ``Child`` for any program), its lines read as
  they come, for what must not end the test's own process; each waits for
  its child's start with a bound a loaded machine meets, and bounds its run
  from the child's first statement, not from its spawn.
- ``documents``: a section of a markdown document and its python code
  blocks.
- ``opening``: what the calling thread opens (serial ports, sockets) within
  a block, seen through the interpreter's audit events.
- ``hooks``: an operation of the package's made a recording hook, set on
  the instance, a subclass or the class.

Extend these for new tests rather than writing another copy.
"""
