// FlowConductor, node interpreter: the literal reader of the array-form
// condition.  The given right side is read as data (integers, reals, quoted
// texts, True/False/None and nested lists); it is never evaluated.
#include "flowConductor_engine.hpp"

#include <cctype>

namespace qor::conductor::engine {

namespace {

// A literal of the array-form condition, read as data: integers, reals,
// quoted texts, True/False/None and (nested) lists.
class LiteralReader {
 public:
  // s_ is the UTF-8 form of the text and positions count its bytes; src_ is kept only for the
  // error message.
  explicit LiteralReader(PyObject* text) : src_(text), s_(utf8(text)) {}

  // One value must cover the whole text apart from surrounding whitespace: "[1, 'a'] " reads as a
  // list, while "1 2" is malformed.
  py::object read() {
    py::object v = value();
    blanks();
    if (pos_ != s_.size()) malformed();
    return v;
  }

 private:
  // Raises ValueError naming the source text and leaves through fail(); every parse error ends
  // here.
  [[noreturn]] void malformed() {
    PyErr_Format(PyExc_ValueError, "malformed literal: %R", src_);
    fail();
  }
  void blanks() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n\f\v", s_[pos_]) && s_[pos_]) ++pos_;
  }
  bool digit(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  py::object value() {
    blanks();
    if (pos_ >= s_.size()) malformed();
    char c = s_[pos_];
    if (c == '[') return list();
    if (c == '\'' || c == '"') return text(c);
    if (c == '+' || c == '-' || c == '.' || digit(pos_)) return number();
    // A word must not run on into a letter, digit or underscore: "Truex" leaves the loop and is
    // malformed, while "True]" reads as True.
    for (auto [word, obj] : {std::pair<const char*, PyObject*>{"True", Py_True},
                             {"False", Py_False}, {"None", Py_None}}) {
      std::size_t n = std::strlen(word);
      if (s_.compare(pos_, n, word) == 0) {
        std::size_t after = pos_ + n;
        if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) ||
                                  s_[after] == '_'))
          break;
        pos_ = after;
        return borrow(obj);
      }
    }
    malformed();
  }

  py::object list() {
    RecursionGuard guard;
    ++pos_;  // '['
    py::object out = steal(PyList_New(0));
    blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      py::object v = value();
      if (PyList_Append(out.ptr(), v.ptr()) < 0) fail();
      blanks();
      if (pos_ >= s_.size()) malformed();
      if (s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      if (s_[pos_] != ',') malformed();
      ++pos_;
      blanks();
      // One trailing comma is allowed, so "[1,]" gives [1]; "[,]" fails because value() meets the
      // comma.
      if (pos_ < s_.size() && s_[pos_] == ']') {  // trailing comma
        ++pos_;
        return out;
      }
    }
  }

  py::object text(char quote) {
    std::string out;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return steal(PyUnicode_DecodeUTF8(out.data(), out.size(), "strict"));
      }
      // Unknown escapes keep their backslash, so a backslash followed by d stays two characters. A
      // backslash that is the last character is kept as is, and the missing closing quote then
      // makes the text malformed.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[++pos_];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': case '\'': case '"': out += e; break;
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    malformed();
  }

  py::object number() {
    std::string tok;
    if (s_[pos_] == '+' || s_[pos_] == '-') {
      tok += s_[pos_++];
      // This lets "- 5" read as -5.
      blanks();  // a sign may stand apart from its digits
    }
    std::size_t start = pos_;
    std::size_t digits = 0;
    while (digit(pos_)) ++pos_, ++digits;
    bool real = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (digit(pos_)) ++pos_, ++digits;
    }
    // At least one digit is needed before or after the point: "." and "-" fail, "1." gives 1.0 and
    // ".5" gives 0.5.
    if (digits == 0) malformed();
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) malformed();
      while (digit(pos_)) ++pos_;
    }
    tok += s_.substr(start, pos_ - start);
    if (real) {
      // No overflow exception is passed, so 1e999 gives an infinite real rather than an error.
      double d = PyOS_string_to_double(tok.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) fail();
      return steal(PyFloat_FromDouble(d));
    }
    // Integers are read with no size limit.
    return steal(PyLong_FromString(tok.c_str(), nullptr, 10));
  }

  PyObject* src_;
  std::string s_;
  std::size_t pos_ = 0;
};

}  // namespace

py::object readLiteral(PyObject* text) { return LiteralReader(text).read(); }

}  // namespace qor::conductor::engine
