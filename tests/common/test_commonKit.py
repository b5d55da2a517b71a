import io
import locale
import sys
import threading
import types

import pytest

from Qor.const.event import Event
from Qor.data.mailSlip import MailSlip
from Qor.data.mainData import MainData
from Qor.hulutils.commonKit import CommonKit
from Qor.variable.valueCell import ValueCell


def kind_error(named):
    return pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type")


# ------------------------------------------------------------ bytes to hex

@pytest.mark.parametrize("data,expected", [
    (b"", []),
    (b"\x00", ["00"]),
    (b"\x01\x10\xff", ["01", "10", "ff"]),
    (b"\x00\x0a\xab\xff", ["00", "0a", "ab", "ff"]),
])
def test_convert_bytes_to_str_list(data, expected):
    assert CommonKit.convertBytesToStrList(bytearray(data)) == expected


@pytest.mark.parametrize("data", [b"\x01", "01", [1], None, memoryview(b"\x01")])
def test_convert_bytes_refuses_other_kinds(data):
    with kind_error("data"):
        CommonKit.convertBytesToStrList(data)


# ------------------------------------------------------------ JSON text

def test_str_to_json_objects_and_null(log, capsys):
    assert CommonKit.strToJson("null") is None
    assert CommonKit.strToJson("{}") == {}
    obj = CommonKit.strToJson('{"b": [1, {"c": null}], "a": "\\u00e9"}')
    assert obj == {"b": [1, {"c": None}], "a": "é"} and list(obj) == ["b", "a"]
    assert log == [] and capsys.readouterr().err == ""


@pytest.mark.parametrize("text,kind", [
    ("[1]", "TypeError"), ("", "JSONDecodeError"), ("{bad", "JSONDecodeError"),
    ('"t"', "TypeError"), ("true", "TypeError"), ("1.5", "TypeError"),
])
def test_str_to_json_failures_are_reported(text, kind, log, capsys):
    assert CommonKit.strToJson(text) is None
    assert log == ["error in CommonKit.strToJson()"]
    assert kind in capsys.readouterr().err


def test_json_to_str_writer_defaults(log):
    data = {"z": [1, 2.5, None, True, False], "k": "é😀", "n": float("nan"),
            "i": float("inf"), "m": float("-inf"), "o": {}}
    assert CommonKit.jsonToStr(data) == (
        '{"z": [1, 2.5, null, true, false], "k": "\\u00e9\\ud83d\\ude00", '
        '"n": NaN, "i": Infinity, "m": -Infinity, "o": {}}')
    assert log == []


def circular():
    d = {"a": []}
    d["a"].append(d)
    return d


@pytest.mark.parametrize("data", [{"b": b"x"}, {"link": MailSlip()}, circular()])
def test_json_to_str_failures_are_reported(data, log, capsys):
    assert CommonKit.jsonToStr(data) is None
    assert log == ["error in CommonKit.jsonToStr()"]
    assert "Traceback" in capsys.readouterr().err


@pytest.mark.parametrize("call,named", [
    (lambda: CommonKit.strToJson(b"{}"), "data"),
    (lambda: CommonKit.strToJson(None), "data"),
    (lambda: CommonKit.jsonToStr([1]), "data"),
    (lambda: CommonKit.jsonToStr('{"a": 1}'), "data"),
    (lambda: CommonKit.loadJsonFile(None), "filePath"),
])
def test_json_argument_kinds(call, named, log):
    with kind_error(named):
        call()
    assert log == []


def test_log_failure_reaches_the_caller(monkeypatch):
    from Qor.hulutils.log import HulLog

    def broken(value):
        raise RuntimeError("log down")
    monkeypatch.setattr(HulLog, "print", broken)
    with pytest.raises(RuntimeError, match="log down"):
        CommonKit.strToJson("[")


# ------------------------------------------------------------ JSON files

@pytest.fixture
def opened(monkeypatch):
    """Every file object that io.open hands out."""
    files, real_open = [], io.open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        files.append(f)
        return f
    monkeypatch.setattr(io, "open", recording_open)
    return files


def write(tmp_path, text):
    path = str(tmp_path / "f.json")
    with open(path, "w", encoding=locale.getpreferredencoding(False)) as f:
        f.write(text)
    return path


def test_load_json_file(tmp_path, opened):
    assert CommonKit.loadJsonFile(write(tmp_path, '{"k": "é", "a": [1]}')) == {"k": "é", "a": [1]}
    assert CommonKit.loadJsonFile(write(tmp_path, "null")) is None
    assert len(opened) == 2 and all(f.closed for f in opened)


@pytest.mark.parametrize("text,error,match", [
    ("[1, 2]", TypeError, "Expected dict, got list"),
    ("{", ValueError, "Expecting"),
])
def test_load_json_file_errors_close_the_file(tmp_path, opened, log, text, error, match):
    with pytest.raises(error, match=match):
        CommonKit.loadJsonFile(write(tmp_path, text))
    assert len(opened) == 1 and opened[0].closed and log == []


def test_load_json_file_missing(tmp_path, log, capsys):
    with pytest.raises(FileNotFoundError):
        CommonKit.loadJsonFile(str(tmp_path / "none.json"))
    assert log == [] and capsys.readouterr().err == ""


# ------------------------------------------------------------ link type names

def test_link_type_names(link_classes):
    for name, cls in link_classes.items():
        assert CommonKit.getCommVarTypeStr(cls) == name
        derived = type("Derived", (cls,), {})
        assert CommonKit.getCommVarTypeStr(derived) is None


@pytest.mark.parametrize("cls", [MailSlip, ValueCell, object, type, int])
def test_other_classes_give_none(cls):
    assert CommonKit.getCommVarTypeStr(cls) is None


def test_extension_classes_match_by_identity(monkeypatch):
    # a class with pybind11's metaclass standing at a link's place
    fake = types.ModuleType("Qor.variable.stepperLink")
    fake.StepperLink = ValueCell
    monkeypatch.setitem(sys.modules, "Qor.variable.stepperLink", fake)
    assert CommonKit.getCommVarTypeStr(ValueCell) == "StepperLink"
    assert CommonKit.getCommVarTypeStr(MailSlip) is None


@pytest.mark.parametrize("value", [MailSlip(), "SocketLink", None])
def test_link_type_refuses_non_classes(value):
    with kind_error("commVarType"):
        CommonKit.getCommVarTypeStr(value)


def test_link_module_that_cannot_load_fails_the_call(monkeypatch, link_classes):
    class Refuse:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "Qor.variable.stepperLink":
                raise ImportError("cannot load stepperLink")
            return None
    monkeypatch.delitem(sys.modules, "Qor.variable.stepperLink")
    monkeypatch.setattr(sys, "meta_path", [Refuse()] + sys.meta_path)
    with pytest.raises(ImportError, match="cannot load stepperLink"):
        CommonKit.getCommVarTypeStr(link_classes["SocketLink"])


# ------------------------------------------------------------ link events

class RaisingName:
    @property
    def name(self):
        raise RuntimeError("no name")


def link(cls_name, **fields):
    base = RaisingName if fields.pop("raising", False) else object
    return type(cls_name, (base,), fields)()


@pytest.mark.parametrize("obj,event,line", [
    (link("SocketLink", name="door"), "COMM_VAR_FAILED_TO_CONNECT", "SocketLink (door) 통신 연결 실패"),
    (link("SocketLink", name=5), "COMM_VAR_DISCONNECTED", "SocketLink (5) 통신 끊어짐"),
    (link("SocketLink", name="d\udc80"), "COMM_VAR_DISCONNECTED", "SocketLink (d\udc80) 통신 끊어짐"),
    (link("LadderLink", name=None), "COMM_VAR_DISCONNECTED", "LadderLink 통신 끊어짐"),
    (link("RadioLink", name=""), "COMM_VAR_FAILED_TO_CONNECT", "RadioLink 통신 연결 실패"),
    (link("BrokerLink"), "COMM_VAR_DISCONNECTED", "BrokerLink 통신 끊어짐"),
    (link("StepperLink", raising=True), "COMM_VAR_DISCONNECTED", "StepperLink 통신 끊어짐"),
])
def test_event_callback_logs_and_terminates(obj, event, line, log, running):
    with pytest.raises(SystemExit) as exit_info:
        CommonKit.commVarEventCallback(getattr(Event, event), obj)
    assert exit_info.value.code is None
    assert log == [line] and MainData.isRunningZANProgram is False


def test_other_event_ids_do_nothing(log, running):
    other = max(Event.COMM_VAR_DISCONNECTED, Event.COMM_VAR_FAILED_TO_CONNECT) + 1
    assert CommonKit.commVarEventCallback(other, link("SocketLink", name="x")) is None
    assert log == [] and MainData.isRunningZANProgram is True


@pytest.mark.parametrize("event_id", [True, None, "1", 1.0])
def test_event_id_kind(event_id, log, running):
    with kind_error("eventId"):
        CommonKit.commVarEventCallback(event_id, link("SocketLink"))
    assert log == [] and MainData.isRunningZANProgram is True


def test_event_callback_ends_only_its_worker_thread(log, running, monkeypatch):
    ended = []  # what left the top of the thread (the default hook ignores SystemExit)
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args.exc_type))
    worker = threading.Thread(target=CommonKit.commVarEventCallback,
                              args=(Event.COMM_VAR_DISCONNECTED, link("BrokerLink")))
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive() and ended == [SystemExit]
    assert MainData.isRunningZANProgram is False and log == ["BrokerLink 통신 끊어짐"]


def test_terminate_system(running):
    with pytest.raises(SystemExit) as exit_info:
        CommonKit.terminateSystem()
    assert exit_info.value.code is None and MainData.isRunningZANProgram is False
