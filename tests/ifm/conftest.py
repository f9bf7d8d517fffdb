"""Set-up of the ifm tests: the fake IoT-core master (``fake``), a
statistics record with its receive duration (``stat``), and ``form``, which
runs a test with the master's answers as bytes, as str, and in a form that
only the host's JSON reader takes (a member with a non-ASCII text in
front), so that the engine's reading and the host's agree."""

from types import SimpleNamespace

import pytest

from peers.ifm_iotcore import IfmIotCoreMaster
from velmora.base import Brandolt


def host_only(reply):
    text = reply.decode() if isinstance(reply, bytes) else reply
    return '{"note":"m\u00e4ster",' + text.lstrip()[1:] if text.lstrip().startswith("{") \
        else text


FORMS = {
    "bytes": lambda r: r.encode() if isinstance(r, str) else r,
    "str": lambda r: r.decode() if isinstance(r, bytes) else r,
    "host reader": host_only,
}


class FormedMaster(IfmIotCoreMaster):
    """The fake master with its answers passed through ``form``."""

    def __init__(self, form=FORMS["bytes"], **settings):
        super().__init__(**settings)
        self.form = form

    def __call__(self, *args):
        return self.form(super().__call__(*args))


@pytest.fixture(params=list(FORMS))
def form(request):
    return FORMS[request.param]


@pytest.fixture
def fake():
    return IfmIotCoreMaster()


@pytest.fixture
def stat():
    return SimpleNamespace(receiveDuration=Brandolt.StatSec())
