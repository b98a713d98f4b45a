// The text primitives of request scripts: numbers both ways, the words of a line, and the field reader that
// words a failure as what was expected.

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "internal.h"

namespace hx5host::detail {

namespace {

// Takes an optional sign and then decimal or 0x digits, and the whole word has to be used up:
// "-0x1F" gives -31, while "12a" fails. A second sign fails too, since from_chars reads no sign
// into an unsigned value. A bare "0x" stays decimal and stops at the x.
bool toint(std::string_view t, long long lo, long long hi, long long& v) {
  int base = 10;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  unsigned long long u = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  // The bound of 2^62 comes before the casts, so that neither the conversion to signed nor the
  // negation can overflow.
  if (ec != std::errc{} || end != t.data() + t.size() || u > (1ull << 62)) return false;
  v = negative ? -static_cast<long long>(u) : static_cast<long long>(u);
  // v is already set when the range check fails, so a caller may use it only after true.
  return v >= lo && v <= hi;
}

}  // namespace

std::string num(float v) {
  char b[32];
  const auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  return ec == std::errc{} ? std::string(b, end) : std::string("nan");
}

// The words are views into the caller's line, which must outlive them unchanged. A # cuts the line
// even inside a word: "ab 12#x" gives "ab" and "12".
std::vector<std::string_view> words(std::string_view line) {
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // Blanks at the end of the line leave j equal to i, and no empty word may come of them.
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// True only if the whole word is a number; "1.5x" fails although v has been set to 1.5 by then.
bool tofloat(std::string_view t, float& v) {
  if (t.empty()) return false;
  // from_chars takes no leading '+', which a hand-written script may well have.
  if (t.front() == '+') t.remove_prefix(1);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc{} && end == t.data() + t.size();
}

// Keeps the first failure and returns false, so that callers can return its result directly.
bool fields::fail(const std::string& expected) {
  if (error.empty()) {
    error = "'" + op + "': expected " + expected + ", found ";
    error += at < w.size() ? "'" + std::string(w[at]) + "'" : std::string("the end of the line");
  }
  return false;
}

// Accepts a bare value or name=value: for the name n, "n=3" and "3" both give "3", and "m=3" is
// refused. The position stays put, so that a failure can still quote this word; the caller steps
// on once the value has been converted.
bool fields::field(const char* name, std::string_view& value) {
  if (!more()) return false;
  value = w[at];
  if (const std::size_t eq = value.find('='); eq != std::string_view::npos) {
    if (value.substr(0, eq) != name) return false;
    value.remove_prefix(eq + 1);
  }
  return true;
}

bool fields::integer(const char* name, long long lo, long long hi, long long& v) {
  std::string_view t;
  if (!field(name, t) || !toint(t, lo, hi, v))
    return fail(std::string(name) + " (an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                ")");
  ++at;
  return true;
}

// Holds the value to 16 bits though it is stored in an int, and leaves v alone on failure.
bool fields::int16(const char* name, int& v) {
  long long x = 0;
  if (!integer(name, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(), x))
    return false;
  v = static_cast<int>(x);
  return true;
}

bool fields::int16(const char* name, std::int16_t& v) {
  int x = 0;
  if (!int16(name, x)) return false;
  v = static_cast<std::int16_t>(x);
  return true;
}

bool fields::int32(const char* name, std::int32_t& v) {
  long long x = 0;
  if (!integer(name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), x))
    return false;
  v = static_cast<std::int32_t>(x);
  return true;
}

bool fields::real(const char* name, float& v) {
  std::string_view t;
  if (!field(name, t) || !tofloat(t, v)) return fail(std::string(name) + " (a number)");
  ++at;
  return true;
}

// Reads n numbers from one word, separated by commas without blanks. A failure may leave the first
// elements of v overwritten.
bool fields::tuple(const char* what, std::size_t n, float* v) {
  if (!more()) return false;
  std::string_view t = w[at];
  for (std::size_t i = 0; i < n; ++i) {
    // The last number takes all that is left, so a surplus one fails in tofloat: with n = 2,
    // "1,2,3" leaves "2,3" for the second.
    const std::size_t comma = i + 1 < n ? t.find(',') : t.size();
    if (comma == std::string_view::npos || !tofloat(t.substr(0, comma), v[i])) return fail(what);
    // After the last number comma equals t.size(), and remove_prefix must not go past the end.
    t.remove_prefix(std::min(t.size(), comma + 1));
  }
  if (!t.empty()) return fail(what);
  ++at;
  return true;
}

// Looks only at unread words: an earlier error does not make it return false, and its own message
// never replaces that one.
bool fields::end() {
  if (at < w.size()) {
    if (error.empty())
      error = "'" + op + "': expected the end of the line after the last field, found '" +
              std::string(w[at]) + "'";
    return false;
  }
  return true;
}

}  // namespace hx5host::detail
