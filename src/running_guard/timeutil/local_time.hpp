// Local date and time of POSIX time stamps, read the way the interpreter's datetime.fromtimestamp
// reads them, and their "%Y-%m-%d %H:%M:%S" text.
#pragma once

#include <cstddef>
#include <optional>

namespace rg::timeutil {

// A local calendar date and wall-clock time in whole seconds.
struct LocalDateTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// The local date and time that datetime.fromtimestamp(seconds) gives, its microseconds
// dropped; nothing where the interpreter raises instead: NaN, infinities and values beyond the
// platform's time_t (OverflowError), times the platform cannot convert (OSError), and dates
// outside years 1 to 9999, including the day-earlier probe the interpreter makes (ValueError).
std::optional<LocalDateTime> local_from_timestamp(double seconds);

// The same conversion for many time stamps, asking the C library's local-time conversion once
// per hour of UTC time: an hour whose first, middle and last seconds have one UTC offset (and
// lie well inside years 1 to 9999) is converted by arithmetic, any other hour stamp by stamp
// with local_from_timestamp. Time-zone offsets change at most once within an hour, so the
// three seconds agreeing means the whole hour has their offset. For one run of conversions:
// a change of the machine's time zone is seen by a new object.
class LocalTimes {
 public:
  std::optional<LocalDateTime> from_timestamp(double seconds);

 private:
  bool known_ = false;
  long long hour_ = 0;               // the UTC hour (seconds / 3600, rounded down) last converted
  std::optional<long long> offset_;  // its UTC offset in seconds, when the whole hour has one
};

// Length of a date-time text.
inline constexpr std::size_t kDateTimeTextLength = 19;

// Writes `t` (year 1 to 9999) as "%Y-%m-%d %H:%M:%S", the year zero-padded to four digits,
// into out[0, kDateTimeTextLength); no terminator.
void format_date_time(const LocalDateTime& t, char* out);

}  // namespace rg::timeutil
