// Small text helpers shared by the tools.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quillarn::tools {

// Block names are plain ASCII; this is only for messages.
inline std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w != L'\0'; ++w) s.push_back(*w < 128 ? static_cast<char>(*w) : '?');
  return s;
}

// A value in hundredths as the decimal it stands for, exactly ("-2.75").
inline std::string format_hundredths(std::int32_t w) {
  const std::int64_t v = w;
  const std::int64_t a = v < 0 ? -v : v;
  std::string frac = std::to_string(a % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (v < 0 ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

// Whole decimal number within [lo, hi]; false on anything else.
inline bool parse_int(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

} // namespace quillarn::tools
