"""Coffee machine operations on a scripted radio link: brews with their
resends, the state query and the state mapping."""

import pytest

from doubles import ScriptedRadio
from Qor.const.delonghiPacket import DelonghiPacket as P
from Qor.const.delonghiState import DelonghiState as S
from Qor.data.mainData import MainData

OK = bytearray.fromhex(P.RESPONSE_BREW_CMD)
ODD = bytearray(b"\xd0'\x05")
AMERICANO = ("아메리카노 추출 명령 재전송(None)", "아메리카노 추출 명령 재전송(response) ",
             "아메리카노 추출 명령 전송 성공!")
BREWS = {
    "brewDelonghiEspresso": (P.REQ_BREW_ESPRESSO, "에스프레소 추출 명령 재전송",
                             "에스프레소 추출 명령 재전송", "에스프레소 추출 명령 전송 성공!"),
    "brewDelonghiAmericano": (P.REQ_BREW_AMERICANO,) + AMERICANO,
    "brewDelonghiHotWater": (P.REQ_BREW_HOT_WATER,) + AMERICANO,
}


def stop_after(reads):
    """on_read hook: clears the running flag once `reads` reads were made."""
    def hook(link):
        if sum(c == ("read",) for c in link.calls) >= reads:
            MainData.isRunningZANProgram = False
    return hook


@pytest.mark.parametrize("op", list(BREWS))
def test_brew_resends_on_silence_and_on_other_replies(dc, running, log, op):
    request, empty, wrong, done = BREWS[op]
    radio = ScriptedRadio([None] * 4 + [ODD, None, OK])
    dc.__getattribute__(op)(radio)
    assert radio.calls == (
        [("write", request), ("clear",)] + [("read",)] * 5
        + [("write", request), ("clear",), ("read",), ("write", request), ("read",)])
    # a single quote is escaped even between double quotes
    shown = wrong + ("bytearray(b\"\\xd0\\'\\x05\")" if op != "brewDelonghiEspresso" else "")
    assert log == [shown, empty, done]


def test_brew_first_reply_is_the_response(dc, running, log):
    radio = ScriptedRadio([OK])
    dc.brewDelonghiEspresso(radio)
    assert radio.writes() == [P.REQ_BREW_ESPRESSO] and log == ["에스프레소 추출 명령 전송 성공!"]


def test_silent_machine_until_the_program_stops(dc, running, log):
    radio = ScriptedRadio(on_read=stop_after(12))
    dc.brewDelonghiAmericano(radio)
    assert radio.writes() == [P.REQ_BREW_AMERICANO] * 3
    assert log == [AMERICANO[0]] * 2  # the pass under way finishes, no line of its own


def test_brew_without_program_writes_once(dc, log):
    radio = ScriptedRadio([OK])
    dc.brewDelonghiHotWater(radio)
    assert radio.calls == [("write", P.REQ_BREW_HOT_WATER), ("clear",)] and log == []


def test_wake_up_and_disconnect(dc, running):
    radio = ScriptedRadio([OK])
    assert dc.wakeupDeloghi(radio) is None
    assert dc.disconnectDelonghi(radio) is None
    assert radio.calls == [("write", P.REQ_WAKE_UP)]


def test_state_query_takes_the_first_packet_after_its_request(dc, running):
    radio = ScriptedRadio([None] * 6 + [OK])
    assert dc.getDelonghiStateCode(radio) == S.NOT_READY  # a brew response maps like any packet
    assert radio.calls == ([("write", P.REQ_DELONGHI_STATE), ("clear",)] + [("read",)] * 5
                           + [("write", P.REQ_DELONGHI_STATE)] + [("read",)] * 2)


@pytest.mark.parametrize("op, expected", [("getDelonghiStateCode", S.NOT_READY),
                                          ("isDelonghiIdle", False)])
def test_state_query_when_the_program_stops(dc, running, op, expected):
    radio = ScriptedRadio(on_read=stop_after(2))
    assert getattr(dc, op)(radio) == expected


@pytest.mark.parametrize("member, code", [
    ("STATUS_READY", S.READY),
    *[(f"STATUS_OFF_POWER{s}", S.ERR_POWERED_OFF) for s in ("", "_2", "_3", "_4", "_5", "_6")],
    ("STATUS_OPEN_WATER_TANK", S.ERR_OPENED_WATER_TANK),
    ("STATUS_EMPTY_WATER", S.ERR_EMPTY_WATER),
    ("STATUS_EMPTY_WATER_2", S.ERR_EMPTY_WATER),
    ("STATUS_FULL_GROUNDS_CONTAINER", S.ERR_FULL_GROUNDS),
    *[(f"STATUS_OPEN_GROUNDS_CONTAINER{s}", S.ERR_OPENED_GROUNDS_CONTAINER)
      for s in ("", "_2", "_3")],
    ("STATUS_BREWING", S.BREWING),
    ("STATUS_EMPTY_COFFEE_BEANS", S.ERR_EMPTY_COFFEE_BEANS),
    ("STATUS_EMPTY_COFFEE_BEANS_2", S.ERR_EMPTY_COFFEE_BEANS),
])
def test_status_packets_map_to_their_codes(dc, running, log, member, code):
    packet = bytearray.fromhex(getattr(P, member))
    assert dc.getDelonghiStateCode(ScriptedRadio([packet])) == code
    assert dc.isDelonghiIdle(ScriptedRadio([packet])) is (code == S.READY)
    assert log == []


def test_first_matching_member_decides(dc, monkeypatch):
    monkeypatch.setattr(P, "STATUS_BREWING", P.STATUS_READY)
    packet = bytearray.fromhex(P.STATUS_READY)
    assert dc._DeviceCaller__generateDelonghiStateCode(packet) == S.READY


def test_packet_constants_given_as_bytes_compare_by_content(dc, monkeypatch):
    monkeypatch.setattr(P, "STATUS_BREWING", b"\x01\x02")
    assert dc._DeviceCaller__generateDelonghiStateCode(bytearray(b"\x01\x02")) == S.BREWING


@pytest.mark.parametrize("hexes, code", [
    ("d0 00 00 00 00 05 00 04", S.ERR_POLLUTION),
    ("d0 00 00 00 00 05 00 04 ff", S.ERR_POLLUTION),
    ("d0 00 00 00 00 05 00 03", S.NOT_READY),
    ("d0 00 00 00 00 04 00 04", S.NOT_READY),
    ("d0 00 00 00 00 05", S.NOT_READY),
    ("d0 05", S.NOT_READY),
    ("", S.NOT_READY),
])
def test_unmatched_packets_and_the_pollution_test(dc, log, hexes, code):
    packet = bytearray.fromhex(hexes)
    assert dc._DeviceCaller__generateDelonghiStateCode(packet) == code
    texts = [f"{b:02x}" for b in packet]
    assert log == [f"packet data is : {texts}"]


def test_no_packet_maps_to_not_ready(dc, log):
    assert dc._DeviceCaller__generateDelonghiStateCode(None) == S.NOT_READY and log == []


@pytest.mark.parametrize("op", ["brewDelonghiEspresso", "getDelonghiStateCode"])
def test_read_of_another_kind_fails(dc, running, op):
    with pytest.raises(TypeError, match="Expected bytearray, got str"):
        getattr(dc, op)(ScriptedRadio(["d00783f0"]))
