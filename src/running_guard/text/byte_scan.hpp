// Block-at-a-time byte scans for the codec's loops: sixteen bytes per step with SSE2, eight
// with plain 64-bit arithmetic elsewhere. Each byte class below gives, for one block, a mask
// in which the lowest flagged byte is the first byte of the class (later bits may be extra).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define RG_SCAN_SSE2 1
#endif

namespace rg::text::detail {

static_assert(std::endian::native == std::endian::little, "the scans and the escape writer assume little-endian bytes");

#if RG_SCAN_SSE2
constexpr std::size_t kBlockSize = 16;
using BlockMask = std::uint32_t;

struct Block {
  __m128i bytes;
  explicit Block(const void* p) : bytes(_mm_loadu_si128(static_cast<const __m128i*>(p))) {}
  // Bytes below 0x20 or of 0x80 and above (the compare is signed).
  BlockMask control_or_non_ascii() const { return mask(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))); }
  BlockMask equal(char c) const { return mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))); }
  static BlockMask mask(__m128i flags) { return static_cast<BlockMask>(_mm_movemask_epi8(flags)); }
};

inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }
// The mask with one bit per byte, bit k for byte k of the block.
inline std::uint64_t bit_per_byte(BlockMask mask) { return mask; }
#else
constexpr std::size_t kBlockSize = 8;
using BlockMask = std::uint64_t;

// Borrows and carries in these tests only spread upward from a byte that truly passes, so
// the lowest flagged byte is exact.
struct Block {
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t bytes;
  explicit Block(const void* p) { std::memcpy(&bytes, p, sizeof bytes); }
  BlockMask control_or_non_ascii() const { return ((bytes - kOnes * 0x20) & ~bytes & kHighBits) | (bytes & kHighBits); }
  BlockMask equal(char c) const {
    const std::uint64_t x = bytes ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHighBits;
  }
};

inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
// The mask with one bit per byte, bit k for byte k of the block: the flags (the top bit of
// each byte) gathered into the top byte by one multiply, whose other products stay below it.
inline std::uint64_t bit_per_byte(BlockMask mask) { return ((mask >> 7) * 0x0102040810204080ULL) >> 56; }
#endif

// Stops a plain run in a JSON string being read: controls, non-ASCII, the quote, the backslash.
struct StringStop {
  static BlockMask in(const Block& b) { return b.control_or_non_ascii() | b.equal('"') | b.equal('\\'); }
  static bool is(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }
};

// Needs escaping in JSON output: controls, DEL, non-ASCII, the quote, the backslash.
struct NeedsEscape {
  static BlockMask in(const Block& b) { return StringStop::in(b) | b.equal('\x7F'); }
  static bool is(unsigned char c) { return StringStop::is(c) || c == 0x7F; }
};

// Needs a closer look when splitting lines and checking UTF-8: controls and non-ASCII.
struct ControlOrNonAscii {
  static BlockMask in(const Block& b) { return b.control_or_non_ascii(); }
  static bool is(unsigned char c) { return c < 0x20 || c >= 0x80; }
};

// The first byte of class `Class` in [p, end), or `p` itself when it is at or past `end`.
template <class Class>
const unsigned char* find_first(const unsigned char* p, const unsigned char* end) {
  while (end - p >= static_cast<std::ptrdiff_t>(kBlockSize)) {
    if (const BlockMask mask = Class::in(Block(p)); mask != 0) return p + first_flagged(mask);
    p += kBlockSize;
  }
  while (p < end && !Class::is(*p)) ++p;
  return p;
}

}  // namespace rg::text::detail
