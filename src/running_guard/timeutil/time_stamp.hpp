// Reading a session row's time stamp text into an instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rg::timeutil {

// The instant of time stamp text `text` (its code points) in microseconds since
// 0001-01-01T00:00:00 UTC: every "Z" becomes "+00:00", the result is read as the interpreter's
// datetime.fromisoformat reads it, and a text without an offset is taken as UTC. None where
// the interpreter's reader rejects the text.
std::optional<std::int64_t> read_time_stamp_us(std::u32string_view text);

}  // namespace rg::timeutil
