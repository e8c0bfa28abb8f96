#include "timeutil/civil_calendar.hpp"

#include <cassert>

namespace rg::timeutil {
namespace {

constexpr int kDaysIn400Years = 146097;
constexpr int kDaysIn100Years = 36524;
constexpr int kDaysIn4Years = 1461;

// Days before the first of each month in a common year (index 1..12).
constexpr int kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

std::int64_t days_before_year(int year) {
  const std::int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

int days_before_month(int year, int month) {
  return kDaysBeforeMonth[month] + (month > 2 && is_leap_year(year) ? 1 : 0);
}

// 0 for Monday .. 6 for Sunday.
int weekday_of(std::int64_t ordinal) { return static_cast<int>((ordinal + 6) % 7); }

// Ordinal of the Monday that starts ISO week 1 of `iso_year`.
std::int64_t iso_week1_monday(int iso_year) {
  const std::int64_t first_day = ordinal_from_date({iso_year, 1, 1});
  const int first_weekday = weekday_of(first_day);
  std::int64_t monday = first_day - first_weekday;
  if (first_weekday > 3) monday += 7;  // 1 January on Friday..Sunday belongs to the last week before
  return monday;
}

// An ISO year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
bool has_week_53(int iso_year) {
  const int first_weekday = weekday_of(ordinal_from_date({iso_year, 1, 1}));
  return first_weekday == 3 || (first_weekday == 2 && is_leap_year(iso_year));
}

}  // namespace

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
  assert(month >= 1 && month <= 12 && "month out of range");
  if (month == 2 && is_leap_year(year)) return 29;
  return kDaysInMonth[month];
}

std::int64_t ordinal_from_date(const CivilDate& date) {
  assert(date.year >= 1 && "years before 1 have no ordinal");
  return days_before_year(date.year) + days_before_month(date.year, date.month) + date.day;
}

CivilDate date_from_ordinal(std::int64_t ordinal) {
  assert(ordinal >= 1 && "ordinals start at 1");
  std::int64_t n = ordinal - 1;
  const std::int64_t n400 = n / kDaysIn400Years;
  n %= kDaysIn400Years;
  const std::int64_t n100 = n / kDaysIn100Years;
  n %= kDaysIn100Years;
  const std::int64_t n4 = n / kDaysIn4Years;
  n %= kDaysIn4Years;
  const std::int64_t n1 = n / 365;
  n %= 365;

  const int year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  // The last day of a 4-year or 400-year cycle: 31 December of the year before.
  if (n1 == 4 || n100 == 4) return {year - 1, 12, 31};

  const int day_of_year = static_cast<int>(n);  // 0-based
  int month = 12;
  while (days_before_month(year, month) > day_of_year) --month;
  return {year, month, day_of_year - days_before_month(year, month) + 1};
}

std::optional<std::int64_t> ordinal_from_iso_week(int iso_year, int week, int weekday) {
  assert(iso_year >= 1 && iso_year <= 9999 && "ISO year out of range");
  if (week < 1 || week > 53 || (week == 53 && !has_week_53(iso_year))) return std::nullopt;
  if (weekday < 1 || weekday > 7) return std::nullopt;
  return iso_week1_monday(iso_year) + std::int64_t{week - 1} * 7 + (weekday - 1);
}

}  // namespace rg::timeutil
