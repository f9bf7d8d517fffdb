"""The wrong values of ``fakes.wrong_values`` given to a master and a
device driver that are not connected, for the sweep
(``fakes.sweep.run(tables=("fakes.unconnected_values:UNCONNECTED",))``).

A call converts its arguments where they enter, before it looks at its
receiver's state: a value its converter refuses is refused by the
converter's error whether the receiver is connected or not. A call that
checks its state first answers NotConnectedException (or another error of
the state) for the wrong value of a receiver that is not connected, and the
sweep's judge (``fakes.sweep.judge``) reports the error that is not the
converter's.

Only values a declared converter refuses are given (a port the master
lacks is the body's to refuse, against the master's state); each group's
``prepare`` disconnects the master and the device driver before every
case.
"""

from fakes.hostile_values import Table
from fakes.wrong_values import BODY, WRONG, Refused, expected


def _connected(obj):
    connected = getattr(obj, "connected", None)
    try:
        return bool(connected() if callable(connected) else connected)
    except Exception:
        return False


class Unconnected(Table):
    """``WRONG``'s values, given to receivers that are not connected."""

    def keeps(self, case):
        verdict = expected(case)
        return isinstance(verdict, Refused) and verdict.by != BODY

    def prepare(self, opened):
        for key in ("device", "master"):
            obj = opened.context.get(key)
            if obj is None or not _connected(obj):
                continue
            try:
                if key == "master":
                    obj.disconnect(force=True)
                else:
                    obj.disconnect()
            except Exception:
                pass


UNCONNECTED = Unconnected(WRONG, receivers=("master", "device"))
