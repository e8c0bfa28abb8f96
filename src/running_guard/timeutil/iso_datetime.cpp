// The interpreter's reader's steps, kept in its order and with its reading of the byte after a field
// (it looks at the terminating NUL, and past the end of the time part into the offset), so
// that what it accepts and rejects stays the same, odd cases included.
#include "timeutil/iso_datetime.hpp"

#include <cassert>
#include <cstddef>

#include "timeutil/civil_calendar.hpp"

namespace rg::timeutil {
namespace {

// The bytes as the interpreter's reader sees them: NUL at and after the end.
class Bytes {
 public:
  explicit Bytes(std::string_view text) : text_(text) {}
  char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
  std::size_t size() const { return text_.size(); }

 private:
  std::string_view text_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends `count` decimal digits at `pos` to `value`; false at the first non-digit.
bool read_digits(const Bytes& bytes, std::size_t& pos, std::size_t count, int& value) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = bytes.at(pos++);
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Where the date ends: the interpreter decides from characters 4, 5, 8 and 10 and, for YYYYWww...,
// from the parity of the run of digits. None for a text that can hold no date.
std::optional<std::size_t> date_length(const Bytes& bytes) {
  const std::size_t len = bytes.size();
  if (len == 7) return 7;
  assert(len > 7 && "the caller rejects texts shorter than 7 characters");
  if (bytes.at(4) == '-') {
    if (bytes.at(5) != 'W') return 10;  // YYYY-MM-DD
    if (len > 8 && bytes.at(8) == '-') {
      if (len == 9) return std::nullopt;
      // YYYY-Www-D, or YYYY-Www with "-" as the separator when a digit follows the day.
      return len > 10 && is_digit(bytes.at(10)) ? 8 : 10;
    }
    return 8;  // YYYY-Www
  }
  if (bytes.at(4) != 'W') return 8;  // YYYYMMDD
  std::size_t end = 7;
  while (end < len && is_digit(bytes.at(end))) ++end;
  if (end < 9) return end;  // YYYYWww or YYYYWwwD
  // Time fields come in pairs: an even end of the digit run means YYYYWww, odd YYYYWwwD.
  return end % 2 == 0 ? 7 : 8;
}

// The date in bytes [0, length): YYYY-MM-DD, YYYYMMDD or a week date.
std::optional<CivilDate> read_date(const Bytes& bytes, std::size_t length) {
  std::size_t pos = 0;
  int year = 0;
  if (!read_digits(bytes, pos, 4, year)) return std::nullopt;
  const bool dashed = bytes.at(pos) == '-';
  if (dashed) ++pos;

  if (bytes.at(pos) == 'W') {
    ++pos;
    int week = 0;
    if (!read_digits(bytes, pos, 2, week)) return std::nullopt;
    int weekday = 1;  // a week without a day means its Monday
    if (pos < length) {
      if (dashed && bytes.at(pos++) != '-') return std::nullopt;
      weekday = 0;
      if (!read_digits(bytes, pos, 1, weekday)) return std::nullopt;
    }
    // The interpreter's week arithmetic puts every week of year 0 before 0001-01-01: all rejected.
    if (year < 1) return std::nullopt;
    const std::optional<std::int64_t> ordinal = ordinal_from_iso_week(year, week, weekday);
    if (!ordinal) return std::nullopt;
    return date_from_ordinal(*ordinal);
  }

  int month = 0;
  int day = 0;
  if (!read_digits(bytes, pos, 2, month)) return std::nullopt;
  if (dashed && bytes.at(pos++) != '-') return std::nullopt;
  if (!read_digits(bytes, pos, 2, day)) return std::nullopt;
  return CivilDate{year, month, day};
}

struct ClockFields {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// How reading HH[:MM[:SS]][.fff] between two positions ended.
enum class ClockRead { failed, complete, trailing };

// Reads HH[[:]MM[[:]SS]] with an optional fraction after "." or "," from `begin`, stopping at
// `end`. `trailing` when the interpreter's reader stops before a NUL: bytes it did not take remain.
ClockRead read_clock(const Bytes& bytes, std::size_t begin, std::size_t end, ClockFields& out) {
  out = ClockFields{};
  int* const fields[3] = {&out.hour, &out.minute, &out.second};
  std::size_t pos = begin;
  bool colons = true;
  for (int* field : fields) {
    if (!read_digits(bytes, pos, 2, *field)) return ClockRead::failed;
    const char c = bytes.at(pos++);
    if (field == fields[0]) colons = c == ':';
    if (pos >= end) return c != '\0' ? ClockRead::trailing : ClockRead::complete;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colons) return ClockRead::failed;
    --pos;  // no colons: the byte starts the next field
  }

  // The fraction: its first six digits count, fewer are scaled, more are skipped.
  assert(pos < end && "a fraction has at least one byte before the end");
  const std::size_t count = end - pos < 6 ? end - pos : 6;
  if (!read_digits(bytes, pos, count, out.microsecond)) return ClockRead::failed;
  for (std::size_t i = count; i < 6; ++i) out.microsecond *= 10;
  while (is_digit(bytes.at(pos))) ++pos;
  return bytes.at(pos) != '\0' ? ClockRead::trailing : ClockRead::complete;
}

struct TimeFields {
  ClockFields clock;
  bool has_offset = false;
  int offset_seconds = 0;
  int offset_microseconds = 0;
};

// Reads the time and its offset in bytes [begin, begin + length).
std::optional<TimeFields> read_time(const Bytes& bytes, std::size_t begin, std::size_t length) {
  const std::size_t end = begin + length;
  std::size_t sign_pos = begin;
  do {
    const char c = bytes.at(sign_pos);
    if (c == '+' || c == '-') break;
  } while (++sign_pos < end);

  TimeFields time;
  const ClockRead clock = read_clock(bytes, begin, sign_pos, time.clock);
  if (clock == ClockRead::failed) return std::nullopt;
  // Text the clock left unread counts against it only when no offset follows.
  if (sign_pos == end) {
    if (clock == ClockRead::trailing) return std::nullopt;
    return time;
  }

  const int sign = bytes.at(sign_pos) == '-' ? -1 : 1;
  ClockFields offset;
  if (read_clock(bytes, sign_pos + 1, end, offset) != ClockRead::complete) return std::nullopt;
  time.has_offset = true;
  time.offset_seconds = sign * (offset.hour * 3600 + offset.minute * 60 + offset.second);
  time.offset_microseconds = sign * offset.microsecond;
  return time;
}

// Bytes taken by the separator, judged from its first byte as the interpreter does.
std::size_t separator_length(char first) {
  const unsigned char lead = static_cast<unsigned char>(first);
  if ((lead & 0x80) == 0) return 1;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf0) == 0xf0) return 4;
  return 2;
}

// The UTC offset in microseconds, if the interpreter accepts it. An offset of zero whole seconds is
// UTC, its fraction dropped; any other must lie strictly within a day.
std::optional<std::int64_t> offset_us(const TimeFields& time) {
  if (time.offset_seconds == 0) return 0;
  constexpr std::int64_t kDayUs = 86'400'000'000;
  const std::int64_t total = std::int64_t{time.offset_seconds} * 1'000'000 + time.offset_microseconds;
  if (total <= -kDayUs || total >= kDayUs) return std::nullopt;
  return total;
}

bool date_in_range(const CivilDate& date) {
  return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

bool clock_in_range(const ClockFields& clock) { return clock.hour <= 23 && clock.minute <= 59 && clock.second <= 59; }

}  // namespace

std::optional<IsoDateTime> read_iso_datetime(std::string_view utf8) {
  const Bytes bytes(utf8);
  const std::optional<std::size_t> date_end = date_length(bytes);
  if (!date_end) return std::nullopt;
  const std::optional<CivilDate> date = read_date(bytes, *date_end);
  if (!date) return std::nullopt;

  TimeFields time;
  if (bytes.size() > *date_end) {
    const std::size_t time_begin = *date_end + separator_length(bytes.at(*date_end));
    assert(time_begin <= bytes.size() && "valid UTF-8 holds the whole separator");
    const std::optional<TimeFields> read = read_time(bytes, time_begin, bytes.size() - time_begin);
    if (!read) return std::nullopt;
    time = *read;
  }

  IsoDateTime result;
  if (time.has_offset) {
    const std::optional<std::int64_t> offset = offset_us(time);
    if (!offset) return std::nullopt;
    result.has_offset = true;
    result.offset_us = *offset;
  }
  if (!date_in_range(*date) || !clock_in_range(time.clock)) return std::nullopt;
  result.year = date->year;
  result.month = date->month;
  result.day = date->day;
  result.hour = time.clock.hour;
  result.minute = time.clock.minute;
  result.second = time.clock.second;
  result.microsecond = time.clock.microsecond;
  return result;
}

}  // namespace rg::timeutil
