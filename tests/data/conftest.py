import pytest

from Qor.hulutils.log import HulLog


@pytest.fixture
def channels(monkeypatch):
    """(channel, value) of every HulLog call, in order."""
    calls = []
    for channel in ("print", "Log"):
        monkeypatch.setattr(HulLog, channel, lambda value, c=channel: calls.append((c, value)))
    return calls
