"""The table's row: what a master family says of itself for the
conformance tests (``conftest.py`` tells how the rows are used), and the
rows found (``rows``)."""

import importlib
import inspect
import pathlib

HERE = pathlib.Path(__file__).parent

# Why a master reached over HTTP cannot answer a later request late.
HTTP_ANSWERS = ("an answer comes on its request's connection, which the pool drops when it "
                "gives up waiting: no later request meets it")


def rows():
    """The ``ROW`` of every ``row_<family>.py`` beside this file."""
    return [importlib.import_module("conformance." + path.stem).ROW
            for path in sorted(HERE.glob("row_*.py"))]


class Subject:
    """What a row hands the tests: the connected ``master``, its ``port``
    with a device, the fake master (``fake``, None without a wire) and
    whatever else the row keeps."""

    def __init__(self, master, port, fake=None, **more):
        self.master, self.port, self.fake = master, port, fake
        self.__dict__.update(more)


class Row:
    """One master family (see the module text). ``name`` is its driver name.

    - ``peer(env)``: its fake master, made and closed through ``env``;
      ``peer_ports(fake)``: the local ports the fake holds (its sockets are
      not the driver's);
    - ``open(env, fake)``: the ``Subject``, a master driver connected to the
      fake with a device at ``subject.port``; ``close(subject)`` disconnects
      it and closes its base driver;
    - ``RW``: (index, octets) that a write stores and a read answers;
      ``ERROR``: (index, code): the read of that index fails with that
      IO-Link error code; ``NAMED_ERROR``: its text when the caller's
      device object names that code "device says no" (None: that text);
    - ``device(env, subject)``: a device driver of the family on
      ``subject.port``, connected (disconnected through ``env``);
    - ``sent(subject)``: what the wire has carried so far (once the fake
      has taken all that was sent to it: ``settle``);
      ``carried(subject)``: the same, read at once (a serial line's fake
      is not waited for to settle: a request that the driver wrote was
      answered before the driver's call returned); what a sweep of many
      calls compares (a family without
      a wire: what reached the device);
    - ``OUT_OF_RANGE``: the exception an out-of-range argument raises;
      ``ANSWERS_UNCONNECTED``: calls (by name) a family answers from its own
      state whether its master is connected or not, which a master that is
      not open therefore answers as an open one (the simulator's IO-Link
      state is its simulated device's);
      ``CLOSED_MASTER``: by call ("getMaster", "connect"), the (exception,
      text) with which a family refuses, once its base driver is closed, a
      master of that driver (made by getMaster, or connected again) where
      it does not give the registry's refusal of a closed driver,
      DriverException "No driver registered for <name>."; either way no
      port or socket is opened and nothing is sent;
      ``OVERFLOWS``: further calls ``(master, port)`` by name, of the
      family's own operations, whose values do not fit their fields: each
      raises the host's overflow error and sends nothing;
    - ``other_port(subject)``: makes the next ISDU read of the port it
      answers meet an answer for another port (a family whose answers
      cannot name another port: a port without a device, whose read must
      not reach the device of another); ``OTHER_PORT``: (exception, text)
      that read raises;
    - ``exchanges(subject)``: the statistics figure with one record per
      exchange;
    - ``TEXT_KEY``: the class name heading the text form;
    - ``OPTIONS``, ``MASTER_OPTIONS``: the options of a number (seconds, a
      count, a port number) that its base driver's and its master driver's
      ``refreshOptions`` read;
    - ``discovered(env, fake)``: a family whose base driver discovers its
      fake master: that base driver (made as a user makes it, no options
      beyond what the fake's surroundings need), what its ``discover()``
      found, and the port of the master with a device;
      ``discovery(base)``: that discovery made again through that base
      driver (what ``discovered`` found by it);
      a row that does not discover its fake master so may still give
      ``discovery(base)``: a discovery through the base driver of its
      subject (the simulator's);
      ``LEFT_BY``: how that base driver leaves a master driver registered
      for the master it found, for the master's first getMaster to take:
      "discover" (the discovery asks the master through it), "getMasterInfo"
      (the master information asked after the discovery,
      ``getMasterInfo(address, None)``); None where it leaves none;
    - ``TOO_LONG``: by call ("ISDU write", "process data out"), (octets,
      exception, text) of data longer than the family's frame can carry,
      which is refused so before anything is sent; no entry where the frame
      carries any length and the master's answer decides;
    - ``ACTIVATES_PORTS``: whether the family's connect activates ports as
      its options say ("activatePorts"); ``CONNECT_OPTIONS``: the options of
      the activation its connect reads (and refuses, where wrong, before
      anything is sent); ``CONNECT_READS``: by argument of the connect
      ("check" true, "activatePorts" false), those of the options a connect
      with it still reads (none where it then activates no ports);
    - ``SWEEP_WAIT``: how long the master's reads wait (``fakes.links.read_wait``)
      while a sweep calls every member with values the fake may leave
      unanswered (a request it does not play): the sweep judges what a call
      asks and refuses, not its answer, so a read it leaves waiting ends
      soon instead of after the time-out a loaded machine meets; None: the
      master's own;
    - ``master_side(fake)``: a family whose master streams by itself
      (``timedSampling=False``): a function that has the fake master send
      the next sample of a master-side stream (one that does nothing where
      the master samples without its fake); None for the others;
    - ``switch_off(env, subject)``: the fake master switched off: it
      answers nothing (where its wire can fall silent) and forgets the
      stream it sent by itself; answers the function that switches it on
      again, found by the echo of a reconnect and answering, asked for
      nothing. ``refuse_streams(fake)``: has the fake master refuse every
      start of a stream it would send by itself from now on (a master that
      comes back unable to stream); None where its fake cannot;
    - ``wire(subject)``: the scripted peer at the far end of the link (its
      ``misbehave`` makes it a faulty master, its ``hold`` a slow one);
    - a family whose link is a byte stream (a TCP connection, a serial
      line): ``LATE``, the exception of an exchange whose answer comes
      after the driver gave up waiting; None for the others;
    - ``TIMED_OUT``: the exception of a read whose answer does not come
      within the read's time-out; ``NO_LATE_ANSWER``: why the family's
      master cannot answer late, nor lose an answer in a way a later request
      could meet (None where its fake can);
    - ``SERIAL_LINE``: whether the family's link is a serial line (a USB
      master's), whose fake is a pseudo-terminal (``wire(subject)``) that
      can be closed under the driver, as a cable pulled;
    - ``BARRIER``: the script key (the wire's ``key``) of the request the
      family sends to bring its link back into step once an answer its
      master owes may be mistaken for another's (one it may have lost);
      None for a family whose answers say which request they answer, or
      whose link is set up anew after a time-out; ``ANSWERS_NAME_INDEX``:
      the answer to an ISDU read names its index, so that reads of two
      indices need no barrier (a family may still need one for other
      reads); ``PAGE_ADDRESSES``: two addresses of the Direct Parameter page
      whose octets the fake keeps apart (a read of index 0 at that
      subindex answers the octet there), None where it keeps none;
    - ``STRAY``: the script key of a request the family's connect makes
      whose answer a read takes for no answer of its own (an answer that
      names its request): ``stray(wire)``, a copy of it (``wire.answers``),
      sent unasked while a read waits, is a frame the read does not take
      and waits on; a family whose reads take any frame of the master that
      no owed request may have (TMG) gives an unasked frame there instead
      (an event); None where the caller's thread waits for no frame of the
      master (ioFly-BLE: its exchange waits on the shared loop's thread);
    - ``ON_LOOP``: whether the family's exchanges run on the shared event
      loop's thread, the caller's thread waiting for their result (a read is
      handed to the loop, asyncio's ``run_coroutine_threadsafe``);
    - ``INNER_READ``: what a read made inside a read that waits for its
      answer (a signal handler run in the waiting thread) gives:
      "refused" where the waiting read's exchange awaits its answer in that
      thread (let in, it would take the waiting one's answer, since no
      answer of these families says which read it answers), "answered"
      where the exchange waits on the shared loop's thread and the caller's
      thread only for its result (ioFly-BLE: the handler's read is an
      exchange of its own, which the loop serves after the waiting one);
    - ``SENDING``: the call that writes a request on the family's wire, a
      barrier's too, as (what holds it: "base", "master", "line" or
      "client", the master's Bluetooth LE client; its name), which
      ``after_sending(env, subject, after)`` wraps so that ``after()`` runs
      in the driver's thread right after each writing (a coroutine's once
      it is done);
      ``BARRIER_REPEATS``: whether the family sends its barrier again,
      within the exchange's bound, when its answer does not come (as it
      sends its requests again);
    - ``EXCHANGE_HOLDS_MASTER_LOCK``: whether an exchange of the family holds
      the master's own lock (its ``_threadLock``) whole, as the USB masters',
      IQ2's and the TCP masters' do: what that lock guards besides (the
      event collections) waits for the exchange; ``MASTER_LOCK_BEFORE_LINK``:
      whether it takes that lock before it waits for the link (the USB
      masters' and IQ2's).
    """

    name = None
    RW = ERROR = NAMED_ERROR = OUT_OF_RANGE = OTHER_PORT = TEXT_KEY = LATE = None
    TIMED_OUT = NO_LATE_ANSWER = BARRIER = PAGE_ADDRESSES = STRAY = None
    INNER_READ = "refused"
    ANSWERS_NAME_INDEX = BARRIER_REPEATS = False
    SENDING = None
    OVERFLOWS = CLOSED_MASTER = TOO_LONG = {}
    ANSWERS_UNCONNECTED = ()
    OPTIONS = MASTER_OPTIONS = ()
    discovered = discovery = master_side = refuse_streams = SWEEP_WAIT = LEFT_BY = None
    ACTIVATES_PORTS = True
    CONNECT_OPTIONS = ("activatePorts", "DSconfig", "portMode")
    CONNECT_READS = {"check": (), "activatePorts": ()}
    SERIAL_LINE = ON_LOOP = EXCHANGE_HOLDS_MASTER_LOCK = MASTER_LOCK_BEFORE_LINK = False

    def peer(self, env):
        raise NotImplementedError

    def peer_ports(self, fake):
        return set()

    def open(self, env, fake):
        raise NotImplementedError

    def close(self, subject):
        master = subject.master
        if master.connected():
            master.disconnect(force=True)
        if master.baseDrv._active:
            master.baseDrv.close()

    def device(self, env, subject):
        from fakes.frontend import FakeIodd

        master = subject.master
        dev = type(master).getDriverType()(master, subject.port,
                                           FakeIodd(address=master.address, port=subject.port))
        dev.connect()
        return env.closing(dev, lambda d: d.connected() and d.disconnect())

    def sent(self, subject):
        # once the fake has taken everything sent to it so far
        assert subject.fake.peer.settle()
        return list(subject.fake.peer.requests)

    def carried(self, subject):
        return self.sent(subject)

    def after_sending(self, env, subject, after):
        holder, name = self.SENDING
        m = subject.master
        owner = {"base": lambda: m.baseDrv, "master": lambda: m,
                 "line": lambda: m.handle, "client": lambda: m._client}[holder]()
        write = getattr(owner, name)
        if inspect.iscoroutinefunction(write):
            async def written(*args, **kwargs):
                try:
                    return await write(*args, **kwargs)
                finally:
                    after()
        else:
            def written(*args, **kwargs):
                try:
                    return write(*args, **kwargs)
                finally:
                    after()
        env.monkeypatch.setattr(owner, name, written, raising=False)

    def exchanges(self, subject):
        return subject.master._getStat(subject.port).sendReceiveDuration

    def wire(self, subject):
        return subject.fake.peer

    def switch_off(self, env, subject):
        from fakes.network import Lan

        Lan({subject.master.address: None}).install(env.monkeypatch)
        # a wire that can fall silent (an HTTP master's answer belongs to its
        # request's connection: its fake answers on)
        wire = self.wire(subject) if self.NO_LATE_ANSWER is None else None
        if wire is not None:
            assert wire.settle()
            wire.ignore = 10 ** 6
        self.forget(subject.fake)

        def on():
            if wire is not None:
                wire.ignore = 0
        return on

    def forget(self, fake):
        """What the fake master forgets when it is switched off."""

    def stray(self, wire):
        return wire.answers[self.STRAY]

    def __repr__(self):
        return self.name
