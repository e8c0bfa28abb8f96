// Proleptic Gregorian calendar arithmetic on day ordinals, counted as the interpreter's datetime
// counts them: 0001-01-01 is day 1.
#pragma once

#include <cstdint>
#include <optional>

namespace rg::timeutil {

struct CivilDate {
  int year;
  int month;
  int day;
};

// Whether `year` (1..9999) has a 29 February.
bool is_leap_year(int year);

// Days in `month` (1..12) of `year`.
int days_in_month(int year, int month);

// Day ordinal of a valid date (year 1..9999).
std::int64_t ordinal_from_date(const CivilDate& date);

// The date of day `ordinal` (>= 1); past 9999-12-31 it gives year 10000.
CivilDate date_from_ordinal(std::int64_t ordinal);

// Day ordinal of ISO week date (`iso_year` 1..9999, `week`, `weekday` 1 = Monday); none when
// the week does not exist in that year or the weekday is not 1..7.
std::optional<std::int64_t> ordinal_from_iso_week(int iso_year, int week, int weekday);

}  // namespace rg::timeutil
