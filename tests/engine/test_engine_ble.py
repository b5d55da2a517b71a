"""BLE READ and WRITE nodes end to end: a program with a BLE variable
against the simulated BlueZ."""

import pathlib
import sys

import pytest

import conductor_kit as kit
from engine_kit import read, write
from Qor.const.programVarType import ProgramVarType as VT

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "links"))
from bluez_peer import BluezPeer  # noqa: E402


@pytest.fixture(scope="module")
def bluez():
    peer = BluezPeer()
    yield peer
    peer.stop()


def ble_var(dev):
    return kit.link_var(VT.TYPE_BLE, "ble", VAR_BLE_MAC_ADDR=dev.address,
                        VAR_BLE_SERVICE_UUID=dev.service,
                        VAR_BLE_CHARACTERISTIC_UUID=dev.characteristic,
                        VAR_BLE_DESCRIPTOR_UUID="unused")


@pytest.mark.parametrize("answer_late", [False, True])
def test_write_then_read_the_device_answer(bluez, play, answer_late):
    """The device answers a request by notification; when it answers only a
    repeated request, the READ node's rewrite after five empty reads gets it."""
    dev = bluez.device(f"C0:FF:EE:00:EE:0{int(answer_late)}")
    dev.reply(b"\x0d\x07", b"\xd0\x01\x02", skip=int(answer_late))
    prog = [write(VT.TYPE_BLE, "ble", WRITE_VAR_VALUE="0d 07"),
            read(VT.TYPE_BLE, "got", "ble")]
    run = play(prog, [ble_var(dev), kit.value_var("got", None)])
    assert run.errors == []
    assert run.value("got") == bytearray(b"\xd0\x01\x02")
    requests = [data for data, _ in dev.writes]
    assert requests[0] == b"\x0d\x07" and set(requests) == {b"\x0d\x07"}
    assert len(requests) == (2 if answer_late else 1)
    assert dev.wait(lambda d: not d.connected, 5.0)  # the link ended with the program
