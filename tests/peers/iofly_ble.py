"""An ioFly master on the fake Bluetooth LE radio (``fakes.ble``), answering
from a script.

On BLE an ioFly master offers two GATT characteristics: the command
characteristic (``RW``), to which the host writes command frames and
through whose notifications the master sends its replies and its event
frames, and the process-data-in characteristic (``PD_IN``), whose value is
the process data in (read on request, notified while a stream runs). The
characteristic of handle 21 holds the master's name. The frames are those
of the UDP master (``peers.iofly_udp``: command, reply and event frames);
the process data is notified plain, without a frame.

``IoFlyBleMaster(radio, address, name, rw, pd, named)`` puts the master
on the radio: advertising the ioFly service, reachable by the radio's
client, with the command characteristic when ``rw``, the process-data one
when ``pd``, the name characteristic when ``named``. It is a
``peers.scripted.ScriptedPeer`` whose scripts are chosen by the command
octet of a frame written; each reply is notified on the command
characteristic (on the loop after the write, or with ``early`` before the
write returns). An answer that waits (a pause, an answer held back by
``misbehave(LATE, release)``) is played by a thread of the peer, while the
host's event loop goes on, as notifications come over the air; ``close()``
ends those threads. ``IoFlyMasterModel`` of ``peers.iofly_udp`` makes it
answer as an ioFly master (``model``). ``pdIn``: the value of the
process-data characteristic. ``client``: the connected client of the
latest connect. ``requests``: the frames written, in order.
"""

from fakes.ble import Advertisement, Characteristic
from peers.iofly_udp import IoFlyMasterModel, command_of
from peers.scripted import LATE, ScriptedPeer

SERVICE = "82d3bd6c-e61e-4c82-f343-77126cdcf903"
RW = "309bafc8-8203-4782-0d4a-7f33a3d1dbc9"
PD_IN = "35163022-af20-20ae-164a-c8d66593bf13"
NAME_HANDLE = 21


class IoFlyBleMaster(ScriptedPeer):
    name = "iofly ble master"

    def __init__(self, radio, address, name="ioFly BLE 1", rw=True, pd=True, named=True,
                 **model):
        super().__init__()
        self.radio, self.address, self.deviceName = radio, address, name
        chars = {}
        if rw:
            chars[40] = Characteristic(RW, 40)
        if pd:
            chars[44] = Characteristic(PD_IN, 44)
        if named:
            chars[NAME_HANDLE] = Characteristic("00002a00-0000-1000-8000-00805f9b34fb",
                                                NAME_HANDLE)
        self.characteristics = chars
        self.early = False
        self.pdIn = b""
        self.client = None
        radio.devices[address] = Advertisement(service_uuids=(SERVICE, RW))
        radio.gatt[address] = self
        self.model = IoFlyMasterModel(self, **model)

    def key(self, request):
        return command_of(request)

    # -- what the radio's client asks -----------------------------------------
    @property
    def name(self):
        return "client name of " + self.address

    def read(self, characteristic):
        """The value of a characteristic, given as itself or by its UUID."""
        if getattr(characteristic, "handle", None) == NAME_HANDLE:
            return self.deviceName.encode()
        return self.pdIn

    def written(self, client, uuid, data):
        self.client = client
        held = any(how == LATE for how, _ in self._misbehaving[:1])
        replies = self._received(data)
        if held or any(isinstance(r, (int, float)) for r in replies):
            self._start(self._play, data, replies, _Notify(client, False))
        else:
            self._play(data, replies, _Notify(client, self.early))

    def send(self, data, to=None):
        """A notification of the command characteristic, unasked."""
        self.client.notify(RW, data)


class _Notify:
    def __init__(self, client, now):
        self.client, self.now = client, now

    def put(self, reply):
        self.client.notify(RW, reply, now=self.now)

    def flush(self):
        pass

    def more(self):
        # a pause in an answer: whether the host wrote meanwhile is not told
        # by a notification
        return False
