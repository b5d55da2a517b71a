// The packet and UUID texts of RadioLink.
#include "radioLink_ble.hpp"

#include <cctype>

namespace qor::radio {

namespace {

// Gives the value 0 to 15 of one hexadecimal digit in either case, or -1 for any other character,
// which both callers treat as a failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// After each erase the search starts again from the front, so a match formed by joining the text
// on both sides of a removed part is removed too.
void eraseAll(std::string& s, const std::string& part) {
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part)) s.erase(at, part.size());
}

}  // namespace

// The prefixes go wherever they appear, braces only at the ends, hyphens everywhere. The rest must
// be exactly 32 hex digits, which are written back lowercase in 8-4-4-4-12 groups, so "{ABCD...}"
// and "urn:uuid:abcd-..." give the same text. canonical only holds a full UUID when the result is
// true.
bool canonicalUuid(const std::string& text, std::string& canonical) {
  std::string hex = text;
  eraseAll(hex, "urn:");
  eraseAll(hex, "uuid:");
  auto first = hex.find_first_not_of("{}");
  auto last = hex.find_last_not_of("{}");
  hex = first == std::string::npos ? std::string() : hex.substr(first, last - first + 1);
  eraseAll(hex, "-");
  if (hex.size() != 32) return false;
  canonical.clear();
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hexDigit(hex[i]) < 0) return false;
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
    canonical.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i]))));
  }
  return true;
}

// Whitespace may only sit between byte pairs, because each byte needs two adjacent digits. So "0a
// 1B" gives the bytes 0x0A and 0x1B, while "0 a" or a lone trailing digit returns false. Empty
// text gives no bytes and true.
bool decodeHex(const std::string& text, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i < text.size();) {
    if (asciiSpace(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace qor::radio
