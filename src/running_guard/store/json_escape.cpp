#include "store/json_escape.hpp"

namespace rg::store::detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// `bytes` (first byte lowest) with the count of those that count in the top byte.
constexpr std::uint64_t counted(std::uint64_t bytes, std::uint64_t count) { return bytes | count << 56; }

// The two hex digits of `byte`, first byte lowest.
constexpr std::uint64_t hex_pair(std::uint32_t byte) {
  return std::uint64_t(kHexDigits[byte >> 4]) | std::uint64_t(kHexDigits[byte & 0xF]) << 8;
}

constexpr std::uint64_t kBackslashU = '\\' | std::uint64_t{'u'} << 8;

// The output of U+0000..U+00FF: the character itself, a two-character escape, or \u00 and the
// two hex digits of the character.
constexpr std::uint64_t latin1_escape(std::uint32_t c) {
  switch (c) {
    case '"':
      return counted('\\' | std::uint64_t{'"'} << 8, 2);
    case '\\':
      return counted('\\' | std::uint64_t{'\\'} << 8, 2);
    case '\b':
      return counted('\\' | std::uint64_t{'b'} << 8, 2);
    case '\f':
      return counted('\\' | std::uint64_t{'f'} << 8, 2);
    case '\n':
      return counted('\\' | std::uint64_t{'n'} << 8, 2);
    case '\r':
      return counted('\\' | std::uint64_t{'r'} << 8, 2);
    case '\t':
      return counted('\\' | std::uint64_t{'t'} << 8, 2);
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return counted(c, 1);
  return counted(kBackslashU | hex_pair(0) << 16 | hex_pair(c) << 32, 6);
}

constexpr EscapeTables make_escape_tables() {
  EscapeTables tables{};
  for (std::uint32_t byte = 0; byte < 0x100; ++byte) {
    tables.high[byte] = byte == 0 ? 0 : counted(kBackslashU | hex_pair(byte) << 16, 6);
    tables.low[0][byte] = hex_pair(byte) << 32;
    tables.low[1][byte] = latin1_escape(byte);
  }
  return tables;
}

}  // namespace

constinit const EscapeTables kEscapeTables = make_escape_tables();

}  // namespace rg::store::detail
