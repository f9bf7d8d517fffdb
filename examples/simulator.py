"""The driver layer end to end, on the simulator: no hardware needed.

A front end (the small stand-in in ``frontend.py``) opens the "Sim" base
driver, discovers and connects its simulated IO-Link master, plugs in two
simulated devices and works with them as it would with real ones: it reads
their identification, writes a parameter and reads it back, reads process
data (shown in the units of the devices' IODD), raises an event on a device,
which a call-back registered for the device receives and the master
collects, and streams two seconds of one device's process data into a table
and a tab-separated file. Then it closes everything.

Run: python examples/simulator.py [--keep]
--keep keeps the stream file (it is removed at the end otherwise).
"""

import argparse
import math
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from frontend import PRESSURE_SENSOR, TEMPERATURE_SENSOR, FrontEnd  # noqa: E402
from velmora.base import Brandolt  # noqa: E402
from velmora.base._KorvaneBase import Korvane  # noqa: E402

SAMPLE_TIME_MS = 10
STREAM_SECONDS = 2

_steps = iter(range(1, 100))


def step(text):
    print("\n%d. %s" % (next(_steps), text))


def temperature_wave(device):
    """A process-data source for the temperature sensor: a slow wave around
    24.0 degrees; the simulator asks it with the number of the read."""
    def sample(n):
        t = round(24.0 + 1.5 * math.sin(n / 25), 1)
        values = {"Temperature": t, "Humidity": 40 + n % 5, "Alarm": t > 25.0}
        return device.encodeProcessDataIn(values), False  # (data, invalid)
    return sample


def shown(device, values):
    """Process-data values with their units: "Temperature 24.0 °C, ..."."""
    return ", ".join("%s %s" % (name, device.text(name, value)) for name, value in values.items())


class EventCallback:
    """An event call-back as a user registers one: it keeps each event
    (an IoddEvent record) it gets from the master's event polling thread."""

    def __init__(self):
        self.events = []
        self.called = threading.Event()

    def __call__(self, event):
        self.events.append(event)
        self.called.set()


def next_event(master, port, timeout=5.0):
    """The next event the master has collected for ``port``, waiting at most
    ``timeout`` seconds for the master's event polling to bring it in."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, event, _ = master.popEventFifo(port)
        if event is not None:
            return event
        time.sleep(0.05)
    raise TimeoutError("no event from port %s within %s s" % (port, timeout))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the stream file")
    args = parser.parse_args(argv)
    print("velmora.base: a simulated IO-Link master with two simulated devices")
    folder = tempfile.mkdtemp(prefix="velmora-")
    try:
        with FrontEnd() as front:
            run(front, folder)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    path = os.path.join(folder, "stream.tsv")
    if args.keep:
        print("\nThe stream file is kept: %s" % path)
    else:
        print("\nThe stream file %s is removed (--keep keeps it)." % path)
    print("\nDone.")
    return 0


def run(front, folder):
    """The steps of the example, on the front end ``front``; the stream file
    goes into ``folder``."""
    step('Open the "Sim" base driver and discover its masters')
    base = front.openBaseDriver("Sim")
    bridges = base.discover()
    for b in bridges:
        print("   found master %r: %s %s, serial number %s"
              % (b.address, b.vendor, b.productName, b.serial))

    step("Connect the master")
    master = base.getMaster(bridges[0])
    master.connect({"activatePorts": "off"})
    info = master.getMasterInfo()
    print("   connected to the %s %r: %s ports" % (info["Product Name"], master.address,
                                                   master.numPorts))

    step("Plug in two simulated devices and connect their device drivers")
    devices = []
    for model in (TEMPERATURE_SENSOR, PRESSURE_SENSOR):
        device = front.device(model)
        port = master.getSimNewPort()
        device.attach(master.createSimDevice(port, device))
        device.connect()
        devices.append(device)
        print("   port %s: %s plugged in and connected" % (port, model.product))
    thermo, pressure = devices

    step("Read their identification")
    for device in devices:
        ident = device.readIdentification()
        print("   port %s: %s %s, %s, serial number %s, firmware %s"
              % (device.driver.port, ident["vendorName"], ident["productName"],
                 ident["productText"], ident["serialNumber"], ident["firmwareRevision"]))

    step("Write a parameter and read it back")
    print("   AlarmThreshold of the %s: %s" % (thermo.model.product, thermo.text(
        "AlarmThreshold", thermo.read("AlarmThreshold"))))
    thermo.write("AlarmThreshold", 25.0)
    print("   written 25.0, read back: %s"
          % thermo.text("AlarmThreshold", thermo.read("AlarmThreshold")))
    try:
        thermo.write("vendorName", "Someone else")
    except Brandolt.IOLinkException as e:
        print("   writing the read-only vendorName is refused: %s" % e)

    step("Read process data")
    thermo.driver.setReadProcessData(temperature_wave(thermo))
    pressure.driver.setReadProcessData(
        [pressure.encodeProcessDataIn({"Pressure": p, "Switch1": p > 2500, "Switch2": False})
         for p in (2400, 2450, 2510)])
    for device in devices:
        for _ in range(3):
            print("   port %s: %s" % (device.driver.port, shown(device, device.readProcessData())))

    step("Raise an event on a device: a call-back gets it, the master collects it")
    port = pressure.driver.port
    callback = EventCallback()
    pressure.setEventCallback(callback)  # called from the master's event polling thread
    master.setEventCollectionSize(port, 10)  # the master collects the port's events
    pressure.driver.triggerEvent(0x8C10, Korvane.EventType.WARNING,
                                 Korvane.EventMode.APPEARED, Korvane.EventSource.DEVICE)
    code, evtype, mode, source, counter, stamp, text = next_event(master, port)
    name, description = pressure._getEventNameDescr(code)
    print("   port %s: event 0x%04X %s (%s): %s, %s, from the %s"
          % (port, code, name, description, Korvane.EventType(evtype).name,
             Korvane.EventMode(mode).name, Korvane.EventSource(source).name))
    if not callback.called.wait(5):
        raise TimeoutError("the event call-back was not called within 5 s")
    event = callback.events[0]
    print("   the call-back got: master %r port %s: 0x%04X %s (%s), %s, %s, from the %s"
          % (event.address, event.port, event.code, event.name, event.description, event.type,
             event.mode, event.source))

    step("Stream %s s of process data of port %s into a table and a file"
         % (STREAM_SECONDS, thermo.driver.port))
    path = os.path.join(folder, "stream.tsv")
    thermo.driver.streamProcessDataStart(path, sampleTimeMs=SAMPLE_TIME_MS, iodd=thermo,
                                         format="%H:%M:%S.%f")
    print("   sampling every %s ms into the stream file %s" % (SAMPLE_TIME_MS, path))
    table = thermo.driver.streamProcessDataStop(maxDurationSecs=STREAM_SECONDS)
    print("   stopped: %s samples, %s failed reads"
          % (len(table), thermo.driver.streamProcessDataGetNumErrors()))
    print("   the first rows of the table:")
    for line in table.get_string(end=5).splitlines():
        print("   " + line)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    print("   the file has %s lines, a header and one per sample:" % len(lines))
    for line in lines[:3] + ["..."]:
        print("   " + line.replace("\t", "  "))

    step("Statistics of the stream")
    times = [row[0] for row in table.rows]
    span = (times[-1] - times[0]).total_seconds()
    print("   %s samples over %.2f s, one every %.1f ms"
          % (len(times), span, 1000 * span / max(len(times) - 1, 1)))
    for column, name in enumerate(table.names, 1):
        stat = Brandolt.Stat()
        for row in table.rows:
            stat.add(row[column])
        print("   %-12s min %-9s max %-9s mean %s"
              % (name, thermo.text(name, stat.min), thermo.text(name, stat.max),
                 thermo.text(name, "%.2f" % stat.mean)))

    step("Close everything")
    for device in devices:
        device.disconnect()
    master.disconnect()
    base.close()
    print("   devices and master disconnected, base driver closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
