// The client link's framing: strict UTF-8 reads, the announced text gathered
// over several reads (without the GIL), JSON text in and out.
#pragma once

#include <qor_support.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace qor::panel {

namespace py = pybind11;

constexpr std::size_t kMaxRead = 65535;  // bytes taken by one read
constexpr int kTimeoutMs = 1000;         // each accept pass, read and send

// Characters in one read decoded by itself as strict UTF-8 (as Python's
// decoder: no overlong forms, no surrogates, nothing above U+10FFFF, no
// character cut at the end), or -1 when it does not decode.
long long utf8Chars(const char* data, std::size_t size) noexcept;

enum class GatherEnd { Complete, Timeout, Closed, Stopped, BadText, TooLarge, Error };

struct Gathered {
  GatherEnd end = GatherEnd::Error;
  std::string text;     // Complete: the gathered bytes
  std::string badRead;  // BadText: the read that does not decode
  std::string err;      // Error: the socket layer's description
};

// Gathers the announced text of `chars` characters from the client socket:
// reads of at most kMaxRead bytes, each waiting at most kTimeoutMs, until at
// least `chars` characters have come (at least one read in any case).
// `stop` is asked after every read; true ends with Stopped.  More than
// maxBytes bytes end with TooLarge.  Runs without the GIL.
Gathered gatherText(int fd, long long chars, std::size_t maxBytes,
                    const std::function<bool()>& stop);

// Python side (GIL held).  Called once from the module's init.
void initJson();
// Strict UTF-8 decoding of the bytes; errors raise.
py::str decodeText(const std::string& bytes);
// Python's JSON reader; errors raise.
py::object parseJson(py::handle text);
// Both of the above.
py::object parseJsonText(const std::string& bytes);
// Python's JSON writer with its default form: ", " and ": ", non-ASCII
// escaped, NaN and Infinity written as such; errors raise.
py::str dumpJson(py::handle value);

}  // namespace qor::panel
