#include "timeutil/time_stamp.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "timeutil/civil_calendar.hpp"
#include "timeutil/iso_datetime.hpp"

namespace rg::timeutil {
namespace {

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::u32string with_z_as_utc_offset(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c == U'Z') {
      out += U"+00:00";
    } else {
      out += c;
    }
  }
  return out;
}

// The interpreter's reader lets a surrogate stand as the separator: the first one at a place where
// the separator can be (7, 8 or 10) reads as "T".
void accept_surrogate_separator(std::u32string& text) {
  for (std::size_t pos : std::array<std::size_t, 3>{7, 8, 10}) {
    if (pos >= text.size()) return;
    if (is_surrogate(text[pos])) {
      text[pos] = U'T';
      return;
    }
  }
}

// UTF-8 form of `text`; none when it holds a surrogate, which has none.
std::optional<std::string> to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (is_surrogate(c)) return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::int64_t utc_microseconds(const IsoDateTime& dt) {
  const std::int64_t days = ordinal_from_date({dt.year, dt.month, dt.day}) - 1;
  const std::int64_t seconds = days * 86'400 + std::int64_t{dt.hour} * 3'600 + std::int64_t{dt.minute} * 60 + dt.second;
  return seconds * 1'000'000 + dt.microsecond - dt.offset_us;
}

}  // namespace

std::optional<std::int64_t> read_time_stamp_us(std::u32string_view text) {
  std::u32string replaced = with_z_as_utc_offset(text);
  if (replaced.size() < 7) return std::nullopt;  // no form of the reader is shorter
  accept_surrogate_separator(replaced);
  const std::optional<std::string> utf8 = to_utf8(replaced);
  if (!utf8) return std::nullopt;
  const std::optional<IsoDateTime> dt = read_iso_datetime(*utf8);
  if (!dt) return std::nullopt;
  return utc_microseconds(*dt);  // offset_us is 0 without an offset: taken as UTC
}

}  // namespace rg::timeutil
