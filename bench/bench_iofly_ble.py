"""An ioFly command exchange over Bluetooth LE through the driver against a
bare write-and-notify round trip, both on the shared event loop with a
stand-in client, measured in one run.

The stand-in client answers every write with a reply notification (the
command answered, status 0, 16 data octets), delivered by the loop after
the write returns, as a BLE library delivers notifications.

  bare     the write awaited, then an asyncio.Event set by the notification
           handler awaited (what an exchange needs at least)
  driver   IoFlyBleMasterDriver._writeCmdEx(33, None): the frame built, the
           channel taken, the write and the wait within the exchange's
           time-out, the reply checked
  stat     the same with a statistics record

The kinds take turns in rounds; medians of the per-exchange times in us and
the percentage the driver adds to the bare round trip.

Run: python bench/bench_iofly_ble.py [exchanges] [rounds]
"""
import asyncio
import statistics
import sys
import time

from _common import BenchFrontEnd
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

ADDRESS = "AA:00:00:00:00:01"
REPLY_DATA = bytes(range(16))


class StandInClient:
    def __init__(self):
        self.handler = None

    async def write_gatt_char(self, uuid, data, response=False):
        reply = bytes([data[0], 8 + len(REPLY_DATA), 0, 0, 0, 0, 0, len(REPLY_DATA)]) + REPLY_DATA
        asyncio.get_running_loop().call_soon(self.handler, None, reply)


async def measure(master, client, exchanges, rounds):
    answered = asyncio.Event()
    got = []

    def bare_handler(char, data):
        got.append(data)
        answered.set()

    async def bare():
        client.handler = bare_handler
        answered.clear()
        await client.write_gatt_char(K.IoFlyBleBaseDriver.RW_UUID, b"\x21\x02", response=True)
        await asyncio.wait_for(answered.wait(), 2.0)
        return got.pop()

    stat = master._getStat(0)

    async def driver():
        client.handler = master._rwHandler
        return await master._writeCmdEx(33, None)

    async def with_stat():
        client.handler = master._rwHandler
        return await master._writeCmdEx(33, stat)

    kinds = [("bare", bare), ("driver", driver), ("stat", with_stat)]
    times = {name: [] for name, _ in kinds}
    clock = time.perf_counter_ns
    for r in range(rounds + 1):
        order = kinds[r % 3:] + kinds[:r % 3]
        for _ in range(exchanges // rounds):
            for name, fn in order:
                t = clock()
                answer = await fn()
                if r:
                    times[name].append(clock() - t)
                if answer[0] != 33 or answer[8:] != REPLY_DATA:
                    raise AssertionError("%s: wrong answer %r" % (name, answer))
    return times


def main():
    exchanges = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    Brandolt.CommonDriverManager.iodd = BenchFrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([K.IoFlyBleBaseDriver])
    base = K.IoFlyBleBaseDriver()
    try:
        master = K.IoFlyBleMasterDriver(base, ADDRESS)
        client = StandInClient()
        master._client = client
        times = asyncio.run_coroutine_threadsafe(measure(master, client, exchanges, rounds),
                                                 IoddBaseDriver._loop).result()
    finally:
        base.close()
    base_median = statistics.median(times["bare"])
    print("BLE exchange on the shared loop: %d exchanges per kind, %d rounds"
          % (len(times["bare"]), rounds))
    print("%-8s %12s %8s" % ("kind", "median", "ratio"))
    for name, values in times.items():
        median = statistics.median(values)
        print("%-8s %9.1f us %8.3f" % (name, median / 1000, median / base_median))
    for name in ("driver", "stat"):
        print("%s adds %.1f%% to the bare write-and-notify round trip (median; goal: under 10%%)"
              % (name, (statistics.median(times[name]) / base_median - 1) * 100))


if __name__ == "__main__":
    main()
