/*
 * Validates and counts strict UTF-8, gathers an announced text from the client socket, and turns
 * text into JSON values and back. gatherText reads repeatedly, checking each read alone with
 * utf8Chars. It stops once the counted characters reach the announced count, or on stop, timeout,
 * close, error, bad text or the byte cap. Only a Complete result keeps its bytes. The JSON helpers
 * call json.loads and json.dumps, which initJson stores once, so initJson must run before
 * parseJson or dumpJson.
 */
#include "panelServer_frame.hpp"

#include "qor_socknet.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace qor::panel {

using socknet::Clock;
using socknet::RecvStatus;

long long utf8Chars(const char* data, std::size_t size) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  long long chars = 0;
  std::size_t i = 0;
  while (i < size) {
    // runs of ASCII, eight bytes at a time
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
      chars += 8;
    }
    if (i >= size) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      ++chars;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return -1;
    }
    // A character cut at the end of the buffer fails here. The narrowed second-byte range rejects
    // E0 80 80 (lo is A0) and ED A0 80, a surrogate (hi is 9F).
    if (i + len > size || s[i + 1] < lo || s[i + 1] > hi) return -1;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return -1;
    i += len;
    ++chars;
  }
  return chars;
}

Gathered gatherText(int fd, long long chars, std::size_t maxBytes,
                    const std::function<bool()>& stop) {
  Gathered g;
  // Each character takes at least one byte, so chars is a lower bound on the size. The cap keeps a
  // huge announced count from reserving more than maxBytes.
  if (chars > 0) g.text.reserve(std::min<std::size_t>(static_cast<std::size_t>(chars), maxBytes));
  std::string chunk;
  long long have = 0;
  for (;;) {
    // The deadline restarts for every read, so a client that keeps sending within kTimeoutMs per
    // read is never timed out overall.
    auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    RecvStatus st = socknet::recvSome(fd, kMaxRead, deadline, chunk, g.err);
    // Checked before the read's status, so a stop request wins even over a read that brought data.
    if (stop()) {
      g.end = GatherEnd::Stopped;
      break;
    }
    if (st == RecvStatus::Timeout) {
      g.end = GatherEnd::Timeout;
      break;
    }
    if (st == RecvStatus::Closed) {
      g.end = GatherEnd::Closed;
      break;
    }
    if (st == RecvStatus::Error) {
      g.end = GatherEnd::Error;
      break;
    }
    // Each read is decoded by itself, so a multi-byte character split across two reads ends the
    // gathering with BadText.
    long long n = utf8Chars(chunk.data(), chunk.size());
    if (n < 0) {
      g.end = GatherEnd::BadText;
      g.badRead.swap(chunk);
      break;
    }
    // With maxBytes 10, 8 bytes held and a 3-byte read, 11 > 10 ends with TooLarge and that read
    // is dropped.
    if (g.text.size() + chunk.size() > maxBytes) {
      g.end = GatherEnd::TooLarge;
      break;
    }
    g.text += chunk;
    have += n;
    // One read may carry more than the count; its extra bytes stay in text. A count of zero or
    // less completes after the first successful read.
    if (have >= chars) {
      g.end = GatherEnd::Complete;
      return g;
    }
  }
  // Swapping with an empty string frees the buffer, so text is empty on every end except Complete.
  std::string().swap(g.text);
  return g;
}

namespace {
// json.loads and json.dumps, taken at module init and leaked
PyObject* g_loads = nullptr;
PyObject* g_dumps = nullptr;
}  // namespace

void initJson() {
  // A second call keeps the first references; they are never released.
  if (g_loads) return;
  py::module_ json = py::module_::import("json");
  g_loads = py::object(json.attr("loads")).release().ptr();
  g_dumps = py::object(json.attr("dumps")).release().ptr();
}

py::str decodeText(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "strict");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Relies on initJson having set g_loads.
py::object parseJson(py::handle text) { return py::reinterpret_borrow<py::object>(g_loads)(text); }

py::object parseJsonText(const std::string& bytes) { return parseJson(decodeText(bytes)); }

py::str dumpJson(py::handle value) {
  return py::reinterpret_borrow<py::object>(g_dumps)(value);
}

}  // namespace qor::panel
