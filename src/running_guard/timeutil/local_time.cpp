// Local date and time of float time stamps, as the interpreter's datetime.fromtimestamp reads them.
#include "timeutil/local_time.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "platform/platform.hpp"
#include "timeutil/civil_calendar.hpp"

namespace rg::timeutil {
namespace {

static_assert(FLT_EVAL_METHOD == 0, "time stamp rounding must not use excess precision");
static_assert(sizeof(std::time_t) == 8, "a 64-bit time_t is assumed");

constexpr long long kSecondsPerDay = 86400;
// How far back the interpreter looks to detect a repeated local hour ("fold").
constexpr long long kFoldProbeSeconds = kSecondsPerDay;
constexpr long long kMinYear = 1;
constexpr long long kMaxYear = 9999;

// Round half to even, as the interpreter rounds time stamps to the microsecond.
double round_half_even(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// Whole seconds of a float time stamp after the interpreter's rounding to the microsecond (half to
// even; the fraction kept non-negative, so negative stamps round down); nothing for NaN or
// values beyond time_t.
std::optional<std::time_t> whole_seconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  double whole = 0.0;
  const double micros = round_half_even(std::modf(seconds, &whole) * 1e6);
  if (micros >= 1e6) whole += 1.0;
  if (micros < 0.0) whole -= 1.0;
  if (!(whole >= -0x1p63 && whole < 0x1p63)) return std::nullopt;
  return static_cast<std::time_t>(whole);
}

// Local broken-down time of `t`, or nothing where the platform cannot convert it (the
// interpreter raises OSError).
std::optional<platform::CivilTime> local_tm(std::time_t t) {
  platform::CivilTime fields{};
  if (!platform::local_time(t, fields)) return std::nullopt;
  return fields;
}

// Seconds since 0001-01-01 of a broken-down time, the way the interpreter counts local times when it
// detects folds; nothing outside years 1 to 9999 (the interpreter raises ValueError there).
std::optional<long long> calendar_seconds(long long year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const std::int64_t days = ordinal_from_date(CivilDate{static_cast<int>(year), month, day});
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// The interpreter's probe of the local time at `t`: its calendar seconds, or nothing where it raises.
std::optional<long long> probe_local(long long t) {
  const std::optional<platform::CivilTime> fields = local_tm(static_cast<std::time_t>(t));
  if (!fields) return std::nullopt;
  return calendar_seconds(fields->year, fields->month, fields->day, fields->hour, fields->minute, fields->second);
}

constexpr long long kSecondsPerHour = 3600;
constexpr std::int64_t kEpochOrdinal = 719163;  // 1970-01-01

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds from the POSIX epoch to the wall-clock time `t`, counted as if that clock had no
// offset: the local time minus the UTC time is the offset.
long long wall_seconds(const LocalDateTime& t) {
  const std::int64_t days = ordinal_from_date(CivilDate{t.year, t.month, t.day}) - kEpochOrdinal;
  return days * kSecondsPerDay + t.hour * kSecondsPerHour + t.minute * 60LL + t.second;
}

// The UTC offset of the hour that starts at `start` when its first, middle and last seconds
// convert with one offset, within years 2 to 9998; nothing otherwise.
std::optional<long long> uniform_offset(long long start) {
  std::optional<long long> offset;
  for (const long long t : {start, start + kSecondsPerHour / 2, start + kSecondsPerHour - 1}) {
    const std::optional<LocalDateTime> local = local_from_timestamp(static_cast<double>(t));
    if (!local || local->year < kMinYear + 1 || local->year > kMaxYear - 1) return std::nullopt;
    const long long this_offset = wall_seconds(*local) - t;
    if (offset && *offset != this_offset) return std::nullopt;
    offset = this_offset;
  }
  return offset;
}

void put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::optional<LocalDateTime> local_from_timestamp(double seconds) {
  const std::optional<std::time_t> whole = whole_seconds(seconds);
  if (!whole) return std::nullopt;
  const std::optional<platform::CivilTime> fields = local_tm(*whole);
  if (!fields) return std::nullopt;
  const long long year = fields->year;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // A leap second shows as :59, as the interpreter shows it.
  const LocalDateTime local{static_cast<int>(year), fields->month,  fields->day,
                            fields->hour,           fields->minute, std::min(59, fields->second)};

  // The interpreter's fold detection converts one day earlier and, after a backward shift of the
  // offset, once more; it raises where those conversions fail, so the result does not exist.
  // Where local time starts in 1970, it leaves the probe out when the probe would go there.
  if constexpr (!platform::kLocalTimeBeforeEpoch) {
    if (*whole - kFoldProbeSeconds <= 0) return local;
  }
  const long long result = *calendar_seconds(year, local.month, local.day, local.hour, local.minute, local.second);
  const std::optional<long long> probe = probe_local(*whole - kFoldProbeSeconds);
  if (!probe) return std::nullopt;
  const long long transition = result - *probe - kFoldProbeSeconds;
  if (transition < 0 && !probe_local(*whole + transition)) return std::nullopt;
  return local;
}

std::optional<LocalDateTime> LocalTimes::from_timestamp(double seconds) {
  const std::optional<std::time_t> whole = whole_seconds(seconds);
  if (!whole) return std::nullopt;
  // Far from the calendar's ends, so that the hour's first second has no overflow.
  if (*whole < -0x1p62 || *whole > 0x1p62) return local_from_timestamp(seconds);
  const long long hour = floor_div(*whole, kSecondsPerHour);
  if (!known_ || hour != hour_) {
    known_ = true;
    hour_ = hour;
    offset_ = uniform_offset(hour * kSecondsPerHour);
  }
  if (!offset_) return local_from_timestamp(seconds);
  const long long wall = *whole + *offset_;
  const long long days = floor_div(wall, kSecondsPerDay);
  const long long second_of_day = wall - days * kSecondsPerDay;
  const CivilDate date = date_from_ordinal(days + kEpochOrdinal);
  return LocalDateTime{date.year,
                       date.month,
                       date.day,
                       static_cast<int>(second_of_day / kSecondsPerHour),
                       static_cast<int>(second_of_day / 60 % 60),
                       static_cast<int>(second_of_day % 60)};
}

void format_date_time(const LocalDateTime& t, char* out) {
  put_digits(out, t.year, 4);
  out[4] = '-';
  put_digits(out + 5, t.month, 2);
  out[7] = '-';
  put_digits(out + 8, t.day, 2);
  out[10] = ' ';
  put_digits(out + 11, t.hour, 2);
  out[13] = ':';
  put_digits(out + 14, t.minute, 2);
  out[16] = ':';
  put_digits(out + 17, t.second, 2);
}

}  // namespace rg::timeutil
