"""What the client sends: messages, announced texts and the inputs that end
the connection through the error path."""

import json
import time

import pytest

from panel_kit import END_LINE, eventually, messages

RECEIVED = "RECEIVE_ZAN_DATA"
CLOSED = "CLOSED_ZAN_SERVER"


@pytest.mark.parametrize("sent", [
    {"cmd": 1, "tree": [{"id": 2}], "text": "커피"},
    {"data": "xml", "length": 3},       # "data" other than "json": a message
    {"data": ["json"], "length": 3},
    {},
], ids=["object", "other-data", "data-list", "empty"])
def test_each_object_is_one_message(opened, log, sent):
    c = opened.connected(log)
    c.send(b"  " + json.dumps(sent, ensure_ascii=False).encode() + b"\n")
    assert messages(opened.queue, 1) == [(RECEIVED, sent)]
    assert opened.server.isConnected()


def test_messages_keep_their_order_and_objects_arrive_uncopied_in_type(opened, log):
    c = opened.connected(log)
    for i in range(5):
        c.send({"n": i, "f": 1.5, "none": None})
    got = messages(opened.queue, 5)
    assert [d["n"] for _, d in got] == list(range(5))
    assert all(type(d) is dict and d["none"] is None for _, d in got)


BIG = json.dumps({"text": "가나다" * 5000, "list": list(range(3000))}, ensure_ascii=False)


def chunks(text, parts):
    """The text's bytes in `parts` pieces that never cut a character."""
    step = len(text) // parts + 1
    return [text[i:i + step].encode() for i in range(0, len(text), step)]


@pytest.mark.parametrize("length", [
    len(BIG), str(len(BIG)), f"  {len(BIG)} ", float(len(BIG)) + 0.7, len(BIG) - 50,
], ids=["int", "text", "text-spaces", "real", "shorter-than-whole-reads"])
def test_announced_text_becomes_one_message(opened, log, length):
    c = opened.connected(log)
    c.send({"data": "json", "length": length})
    for piece in chunks(BIG, 3):
        c.send(piece)
    got = messages(opened.queue, 1)
    assert got == [(RECEIVED, json.loads(BIG))]  # the announcement itself is not queued
    assert opened.server.isConnected()


def test_announced_null_gives_no_message_and_the_connection_goes_on(opened, log):
    c = opened.connected(log)
    c.send({"data": "json", "length": 4})
    c.send("null")
    c.send({"after": True})
    assert messages(opened.queue, 1) == [(RECEIVED, {"after": True})]


def test_pause_within_announced_text_queues_the_announcement(opened, log):
    c = opened.connected(log)
    announcement = {"data": "json", "length": 100, "tag": "x"}
    c.send(announcement)
    c.send('{"part": "')  # the rest never comes: the read runs out of time
    assert messages(opened.queue, 1) == [(RECEIVED, announcement)]


def test_idle_client_stays_connected(opened, log):
    c = opened.connected(log)
    time.sleep(2.2)  # idle for more than two read time-outs
    assert messages(opened.queue) == []
    assert opened.server.isConnected()
    c.send({"late": 1})
    assert messages(opened.queue, 1) == [(RECEIVED, {"late": 1})]


def announce(n):
    return json.dumps({"data": "json", "length": n}).encode()


# Each row: what the client sends, one read per item; a piece of the error line.
BAD_INPUT = {
    "two-objects": ([b'{"a": 1}{"b": 2}'], "Extra data"),
    "partial-object": ([b'{"a": '], "Expecting value"),
    "array": ([b"[1, 2]"], "Expected a JSON object, got list"),
    "number": ([b"12"], "Expected a JSON object, got int"),
    "null": ([b"null"], "Expected a JSON object, got NoneType"),
    "not-utf8": ([b'{"a": "\xff"}'], "can't decode byte 0xff"),
    "no-length": ([b'{"data": "json"}'], "announcement without a length"),
    "bad-length": ([b'{"data": "json", "length": "ten"}'], "invalid literal for int()"),
    "list-length": ([b'{"data": "json", "length": [3]}'], "int() argument"),
    "short-length": ([announce(3), b'{"a": ', b'1}'], "Expecting value"),
    "text-after-object": ([announce(8), b'{"a": 1} {"b"'], "Extra data"),
    "announced-array": ([announce(6), b"[1, 2]"], "Expected a JSON object, got list"),
    "split-character": ([announce(2), "{é".encode()[:-1], "é}".encode()[1:]],
                        "can't decode byte 0xc3"),
    "over-the-cap": ([announce(64 * 1024 * 1024 + 1)], "exceeds the limit of 67108864 bytes"),
}


@pytest.mark.parametrize("reads,error", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_takes_the_error_path(opened, log, reads, error):
    c = opened.connected(log)
    for data in reads:
        c.send(data)
    assert eventually(lambda: END_LINE in log)
    errors = [line for line in log if str(line).startswith("Error : ")]
    assert len(errors) == 1 and error in errors[0], errors
    assert messages(opened.queue, 1) == [(CLOSED, {})]
    assert not opened.server.isConnected()
    assert c.closed_by_server()
    assert log.index(errors[0]) < log.index(END_LINE)


def test_gathered_text_beyond_the_cap_takes_the_error_path(opened, log):
    from Qor.manager.panelServer import PanelServer
    PanelServer.maxAnnouncedSize = 1000
    c = opened.connected(log)
    c.send(announce(900))
    c.send("{" + '"k": "' + "가" * 400 + '"}')  # 900 characters at most, 1200 bytes
    assert eventually(lambda: END_LINE in log)
    assert "Error : announced text exceeds the limit of 1000 bytes" in log
    assert messages(opened.queue, 1) == [(CLOSED, {})]


@pytest.mark.parametrize("char", ["é", "가", "😀"], ids=["2-byte", "3-byte", "4-byte"])
def test_announced_length_counts_characters_not_bytes(opened, log, char):
    text = '{"k": "' + char * 30 + '"}'
    c = opened.connected(log)
    c.send(announce(len(text)))
    c.send(text[:-5])  # more bytes than the announced length, fewer characters
    c.send(text[-5:])
    assert messages(opened.queue, 1) == [(RECEIVED, {"k": char * 30})]


@pytest.mark.parametrize("bad", [b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x80",
                                 b"\xe2\x82"],
                         ids=["overlong", "surrogate", "above-U+10FFFF", "lone-continuation",
                              "cut-at-the-end"])
def test_announced_reads_decode_strictly(opened, log, bad):
    c = opened.connected(log)
    c.send(announce(20))
    c.send(b'{"k": "' + bad)
    assert eventually(lambda: END_LINE in log)
    with pytest.raises(UnicodeDecodeError) as expected:
        (b'{"k": "' + bad).decode("utf-8")
    assert f"Error : {expected.value}" in log
    assert messages(opened.queue, 1) == [(CLOSED, {})]
