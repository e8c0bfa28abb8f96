// The interpreter's ISO-8601 date-time reader (CPython 3.11 datetime.fromisoformat), over the UTF-8
// bytes that reader works on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rg::timeutil {

// A date-time as read: every field in range; `offset_us` is the UTC offset when `has_offset`.
struct IsoDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  bool has_offset = false;
  std::int64_t offset_us = 0;
};

// Reads `utf8` (the text's UTF-8 form, at least 7 characters long) exactly as the interpreter's
// reader does, its leniencies included; none where the interpreter raises ValueError.
std::optional<IsoDateTime> read_iso_datetime(std::string_view utf8);

}  // namespace rg::timeutil
