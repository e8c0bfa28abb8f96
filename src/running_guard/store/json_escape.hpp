// Escaping of text code units for JSON output with ASCII-only output, as the interpreter's json
// writes it: \" \\ \b \f \n \r \t, every other character outside U+0020..U+007E as \u with
// four lower-case hex digits, characters beyond U+FFFF as a UTF-16 surrogate pair.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/simd.hpp"
#include "text/byte_scan.hpp"

namespace rg::store::detail {

using text::detail::Block;
using text::detail::BlockMask;
using text::detail::find_first;
using text::detail::first_flagged;
using text::detail::kBlockSize;
using text::detail::NeedsEscape;
using text::detail::StringStop;

// The output of a code unit below U+10000 as the bitwise or of two table entries, one per
// byte, each up to six bytes (first byte lowest) with the count of bytes in the top byte. One
// lookup per byte, with no branch on the character's class, which text mixing scripts would
// mispredict.
struct EscapeTables {
  // By high byte: "\u", the byte's two hex digits, and the count 6; nothing for 0.
  std::array<std::uint64_t, 0x100> high;
  // By low byte: low[0] the byte's two hex digits, placed after those of the high byte;
  // low[1] the whole output of U+0000..U+00FF, for a high byte of 0.
  std::array<std::array<std::uint64_t, 0x100>, 2> low;
};
extern const EscapeTables kEscapeTables;

// Most bytes one code unit of this width can become (a surrogate pair for 4-byte units).
template <class Unit>
constexpr std::size_t kMaxEscapedUnit = sizeof(Unit) == 4 ? 12 : 6;
// Extra room escape_units needs past its worst case: it stores whole words, blocks and slots.
constexpr std::size_t kEscapeSlack = kBlockSize > simd::kJsonEscapeSlack ? kBlockSize : simd::kJsonEscapeSlack;
static_assert(kMaxEscapedUnit<std::uint16_t> == simd::kJsonEscapedUnit<std::uint16_t> &&
              kMaxEscapedUnit<std::uint32_t> == simd::kJsonEscapedUnit<std::uint32_t>);

// Stores the output of the character `c` below U+10000 at `out` (eight bytes written);
// returns the end of the ones that count.
inline char* put_escaped(char* out, std::uint32_t c) {
  const std::uint32_t high = c >> 8;
  const std::uint64_t escaped = kEscapeTables.high[high] | kEscapeTables.low[high == 0][c & 0xFF];
  std::memcpy(out, &escaped, sizeof escaped);
  return out + (escaped >> 56);
}

// Writes the escaped form of `count` code units (without quotes) at `out`, which has room
// for kMaxEscapedUnit<Unit> bytes per unit plus kEscapeSlack; returns the end.
template <class Unit>
char* escape_units(const Unit* units, std::size_t count, char* out) {
  std::size_t i = 0;
  if constexpr (sizeof(Unit) > 1) {
    // Wide text with the vector escaper where the machine has byte shuffles (AVX2, NEON).
    if (const simd::Path path = simd::best_path(); path == simd::Path::avx2 || path == simd::Path::neon) {
      return simd::escape_json(units, count, out, path);
    }
  } else {
    // 64 bytes at a time while 128 are left: the chunk copied whole, then for each byte flagged
    // its escape and the chunk's bytes after it copied whole again (the flags of a chunk come
    // from loads that do not wait on the escapes, and a chunk takes one mispredicted branch
    // or so rather than one for each escape). The last copy of a chunk reads and writes at
    // most 64 bytes past it, which the 64 units left after it and their room cover.
    constexpr std::size_t kChunk = 64;
    while (count - i >= 2 * kChunk) {
      const Unit* const chunk = units + i;
      std::uint64_t flagged = 0;
      for (std::size_t k = 0; k < kChunk; k += kBlockSize) {
        flagged |= text::detail::bit_per_byte(NeedsEscape::in(Block(chunk + k))) << k;
      }
      std::memcpy(out, chunk, kChunk);
      std::size_t from = 0;  // the chunk's bytes before it are written
      while (flagged != 0) {
        const auto at = static_cast<std::size_t>(std::countr_zero(flagged));
        flagged &= flagged - 1;
        // A byte flagged that needs no escape (the portable scan may flag extra ones) is
        // written as it is.
        out = put_escaped(out + (at - from), chunk[at]);
        from = at + 1;
        std::memcpy(out, chunk + from, kChunk);
      }
      out += kChunk - from;
      i += kChunk;
    }
    // Then a block at a time: copy it whole, keep the bytes before the first one to escape.
    while (count - i >= kBlockSize) {
      std::memcpy(out, units + i, kBlockSize);
      const BlockMask mask = NeedsEscape::in(Block(units + i));
      if (mask == 0) {
        out += kBlockSize;
        i += kBlockSize;
        continue;
      }
      const std::size_t plain = first_flagged(mask);
      out = put_escaped(out + plain, units[i + plain]);
      i += plain + 1;
    }
  }
  for (; i < count; ++i) {
    std::uint32_t c = units[i];
    if (sizeof(Unit) == 4 && c >= 0x10000) {
      out = put_escaped(out, 0xD800 | ((c - 0x10000) >> 10));
      c = 0xDC00 | (c & 0x3FF);
    }
    out = put_escaped(out, c);
  }
  return out;
}

}  // namespace rg::store::detail
