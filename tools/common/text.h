// Small text helpers shared by the tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillarn::tools {

// "1 slot", "3 slots": a count with its noun.
inline std::string count_of(std::int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A value in hundredths as the decimal it stands for, exactly ("-2.75").
inline std::string format_hundredths(std::int32_t w) {
  const std::int64_t v = w;
  const std::int64_t a = v < 0 ? -v : v;
  std::string frac = std::to_string(a % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (v < 0 ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

// Whole decimal number within [lo, hi]: an optional '-' and digits, nothing
// else (no sign '+', no spaces, no hex); false on anything else.
inline bool parse_int(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return false;
  constexpr std::int64_t kCap = std::int64_t{1} << 40; // past every range the tools use
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (v < kCap) v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// User input made safe to echo in a message: control bytes, NUL and broken
// UTF-8 shown as '?', cut to `limit` characters plus "...".
inline std::string printable(std::string_view text, std::size_t limit = 40) {
  std::string out;
  std::size_t shown = 0, i = 0;
  while (i < text.size()) {
    if (shown == limit) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && len == 1) ok = c >= 0x20 && c != 0x7F;
    // U+0080..U+009F are control characters too (some terminals act on them);
    // C0 and C1 lead only overlong forms of ASCII.
    if (ok && len == 2) ok = c > 0xC2 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0xA0);
    // Overlong three- and four-byte forms, UTF-16 surrogates and past U+10FFFF
    // are not UTF-8: a terminal or a later decoder may read them as something else.
    if (ok && len >= 3) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0) && !(c == 0xF0 && second < 0x90) &&
           !(c == 0xF4 && second >= 0x90) && c <= 0xF4;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += '?';
      i += 1;
    }
    ++shown;
  }
  return out;
}

// The same in single quotes, for a value named in a message.
inline std::string quote(std::string_view text, std::size_t limit = 40) { return "'" + printable(text, limit) + "'"; }

} // namespace quillarn::tools
