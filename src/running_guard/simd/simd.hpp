// The module's vector code, in one place: SSE2 as the x86-64 baseline with an AVX2 path
// chosen at run time, NEON on arm64, and a scalar path that every other platform uses and
// that defines what each routine computes (the native test program checks every vector path
// against it). Code units are 8, 16 or 32 bits wide, as the host stores its strings; nothing
// here depends on the host.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/white_space.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define RG_SIMD_X86 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define RG_SIMD_NEON 1
#endif

namespace rg::simd {

static_assert(std::endian::native == std::endian::little, "the vector code assumes little-endian units");

// Which path the routines below take (the test program forces each one in turn). Only the
// JSON string decoding has an AVX-512 path, chosen by json_decode_path(); best_path() does
// not return it (and the JSON string decoding has no SSE2 path).
enum class Path : std::uint8_t { scalar, sse2, avx2, neon, avx512 };

// The best path this machine runs.
inline Path best_path() {
#if RG_SIMD_X86
#if defined(__GNUC__) || defined(__clang__)
  if (__builtin_cpu_supports("avx2")) return Path::avx2;
#endif
  return Path::sse2;
#elif RG_SIMD_NEON
  return Path::neon;
#else
  return Path::scalar;
#endif
}

// ---------------------------------------------------------------------------------------
// Anchor masks: for each block of 64 code units, the units on which the three redaction
// patterns can be anchored, one bit per unit (bit i for unit i), and the bitwise or of all
// the units (whose highest bit gives the narrowest storage that holds them).

inline constexpr std::size_t kAnchorBlock = 64;

// Keeps a mask word in a general register, where its bit operations run and from where it is
// stored on its own. Without it GCC moves the halves of the words of a struct of several
// masks into a vector register, one move each, to store them together, and the moves cost
// more than the stores they save.
[[gnu::always_inline]] inline void keep_in_register(std::uint64_t& word) {
#if defined(__GNUC__)
  asm("" : "+r"(word));
#else
  (void)word;
#endif
}

struct AnchorMasks {
  std::uint64_t separator;  // "/" or "\"
  std::uint64_t at;         // "@"
  std::uint64_t dash;       // "-"
  std::uint32_t units_or;   // every unit of the block or-ed together
};

namespace detail {

// The masks of the `count` (at most 64) units at `p`; bits past `count` are clear.
template <class Unit>
AnchorMasks anchor_masks_scalar(const Unit* p, std::size_t count) {
  AnchorMasks m{0, 0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    m.separator |= (c == '/' || c == '\\') ? bit : 0;
    m.at |= c == '@' ? bit : 0;
    m.dash |= c == '-' ? bit : 0;
    m.units_or |= c;
  }
  return m;
}

#if RG_SIMD_X86
// Sixteen units of any width as sixteen bytes: units up to 0xFF keep their value, wider ones
// become 0x00 or 0xFF, which no anchor equals. `acc` collects the or of the units.
template <class Unit>
inline __m128i bytes_sse2(const Unit* p, __m128i& acc) {
  if constexpr (sizeof(Unit) == 1) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    acc = _mm_or_si128(acc, v);
    return v;
  } else if constexpr (sizeof(Unit) == 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    acc = _mm_or_si128(acc, _mm_or_si128(a, b));
    return _mm_packus_epi16(a, b);  // signed saturation: 0x100..0x7FFF -> 0xFF, 0x8000.. -> 0
  } else {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    acc = _mm_or_si128(acc, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    // Code points are below 2^31: the signed packs keep 0..0x7FFF and saturate the rest.
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
}

inline std::uint32_t or_lanes_sse2(__m128i v, std::size_t unit_size) {
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  std::uint32_t x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if (unit_size <= 2) x |= x >> 16;
  if (unit_size == 1) x |= x >> 8;
  return unit_size == 1 ? x & 0xFF : unit_size == 2 ? x & 0xFFFF : x;
}

template <class Unit>
[[gnu::always_inline]] inline AnchorMasks anchor_masks_sse2(const Unit* p) {
  const __m128i slash = _mm_set1_epi8('/'), backslash = _mm_set1_epi8('\\');
  const __m128i at = _mm_set1_epi8('@'), dash = _mm_set1_epi8('-');
  __m128i acc = _mm_setzero_si128();
  AnchorMasks m{0, 0, 0, 0};
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = bytes_sse2(p + 16 * k, acc);
    const auto shift = 16 * k;
    m.separator |=
        std::uint64_t(unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, backslash)))))
        << shift;
    m.at |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, at)))) << shift;
    m.dash |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dash)))) << shift;
  }
  m.units_or = or_lanes_sse2(acc, sizeof(Unit));
  return m;
}

// Thirty-two units as thirty-two bytes in order (the packs work within 128-bit lanes, so
// the 64-bit quarters are put back in order).
template <class Unit>
[[gnu::target("avx2")]] inline __m256i bytes_avx2(const Unit* p, __m256i& acc) {
  if constexpr (sizeof(Unit) == 1) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    acc = _mm256_or_si256(acc, v);
    return v;
  } else if constexpr (sizeof(Unit) == 2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    acc = _mm256_or_si256(acc, _mm256_or_si256(a, b));
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  } else {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 24));
    acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)));
    // Within each lane: a0 b0 c0 d0 as 32-bit groups of four bytes (x0 the low half of x).
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
}

// The byte masks of two halves of a block as one 64-bit mask, `low` for units 0..31.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t block_bits_avx2(__m256i low, __m256i high) {
  return std::uint64_t(unsigned(_mm256_movemask_epi8(low))) | std::uint64_t(unsigned(_mm256_movemask_epi8(high))) << 32;
}

// The two halves written out: as a loop of two, GCC keeps the loop and shifts each half's
// masks by a variable count, which made the pass a fifth slower.
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline AnchorMasks anchor_masks_avx2(const Unit* p) {
  const __m256i slash = _mm256_set1_epi8('/'), backslash = _mm256_set1_epi8('\\');
  const __m256i at = _mm256_set1_epi8('@'), dash = _mm256_set1_epi8('-');
  __m256i acc = _mm256_setzero_si256();
  const __m256i low = bytes_avx2(p, acc), high = bytes_avx2(p + 32, acc);
  AnchorMasks m;
  m.separator = block_bits_avx2(_mm256_or_si256(_mm256_cmpeq_epi8(low, slash), _mm256_cmpeq_epi8(low, backslash)),
                                _mm256_or_si256(_mm256_cmpeq_epi8(high, slash), _mm256_cmpeq_epi8(high, backslash)));
  m.at = block_bits_avx2(_mm256_cmpeq_epi8(low, at), _mm256_cmpeq_epi8(high, at));
  m.dash = block_bits_avx2(_mm256_cmpeq_epi8(low, dash), _mm256_cmpeq_epi8(high, dash));
  m.units_or = or_lanes_sse2(_mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)), sizeof(Unit));
  return m;
}
#endif

#if RG_SIMD_NEON
template <class Unit>
inline uint8x16_t bytes_neon(const Unit* p, uint32x4_t& acc) {
  if constexpr (sizeof(Unit) == 1) {
    const uint8x16_t v = vld1q_u8(p);
    acc = vorrq_u32(acc, vreinterpretq_u32_u8(v));
    return v;
  } else if constexpr (sizeof(Unit) == 2) {
    const uint16x8_t a = vld1q_u16(p), b = vld1q_u16(p + 8);
    acc = vorrq_u32(acc, vreinterpretq_u32_u16(vorrq_u16(a, b)));
    return vcombine_u8(vqmovn_u16(a), vqmovn_u16(b));  // saturating: 0x100.. -> 0xFF
  } else {
    const uint32x4_t a = vld1q_u32(p), b = vld1q_u32(p + 4), c = vld1q_u32(p + 8), d = vld1q_u32(p + 12);
    acc = vorrq_u32(acc, vorrq_u32(vorrq_u32(a, b), vorrq_u32(c, d)));
    const uint16x8_t ab = vcombine_u16(vqmovn_u32(a), vqmovn_u32(b));
    const uint16x8_t cd = vcombine_u16(vqmovn_u32(c), vqmovn_u32(d));
    return vcombine_u8(vqmovn_u16(ab), vqmovn_u16(cd));
  }
}

// One bit per byte of four compare results (all ones or zero per byte), the first lowest.
inline std::uint64_t bits_neon(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t sum = vpaddq_u8(vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights)),
                             vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights)));
  sum = vpaddq_u8(sum, sum);
  return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}

template <class Unit>
[[gnu::always_inline]] inline AnchorMasks anchor_masks_neon(const Unit* p) {
  uint32x4_t acc = vdupq_n_u32(0);
  uint8x16_t v[4];
  for (unsigned k = 0; k < 4; ++k) v[k] = bytes_neon(p + 16 * k, acc);
  auto eq = [&](unsigned k, std::uint8_t c) { return vceqq_u8(v[k], vdupq_n_u8(c)); };
  auto sep = [&](unsigned k) { return vorrq_u8(eq(k, '/'), eq(k, '\\')); };
  AnchorMasks m{};
  m.separator = bits_neon(sep(0), sep(1), sep(2), sep(3));
  m.at = bits_neon(eq(0, '@'), eq(1, '@'), eq(2, '@'), eq(3, '@'));
  m.dash = bits_neon(eq(0, '-'), eq(1, '-'), eq(2, '-'), eq(3, '-'));
  std::uint32_t x = vgetq_lane_u32(acc, 0) | vgetq_lane_u32(acc, 1) | vgetq_lane_u32(acc, 2) | vgetq_lane_u32(acc, 3);
  if (sizeof(Unit) <= 2) x |= x >> 16;
  if (sizeof(Unit) == 1) x |= x >> 8;
  m.units_or = sizeof(Unit) == 1 ? x & 0xFF : sizeof(Unit) == 2 ? x & 0xFFFF : x;
  return m;
}
#endif

// The masks of every block, the last one (when short) from the scalar path. The loop is
// written twice so that the or is not computed when it is not wanted, and as a macro so that
// it is compiled with the instruction set of the function it stands in.
#define RG_SIMD_ANCHOR_LOOP(KERNEL)                                                                    \
  const std::size_t whole = n / kAnchorBlock;                                                          \
  if (units_or != nullptr) {                                                                           \
    for (std::size_t k = 0; k < whole; ++k) {                                                          \
      const AnchorMasks m = KERNEL(units + k * kAnchorBlock);                                          \
      separator[k] = m.separator, at[k] = m.at, dash[k] = m.dash, units_or[k] = m.units_or;            \
    }                                                                                                  \
  } else {                                                                                             \
    for (std::size_t k = 0; k < whole; ++k) {                                                          \
      const AnchorMasks m = KERNEL(units + k * kAnchorBlock);                                          \
      separator[k] = m.separator, at[k] = m.at, dash[k] = m.dash;                                      \
    }                                                                                                  \
  }                                                                                                    \
  if (whole * kAnchorBlock < n) {                                                                      \
    const AnchorMasks m = anchor_masks_scalar(units + whole * kAnchorBlock, n - whole * kAnchorBlock); \
    separator[whole] = m.separator, at[whole] = m.at, dash[whole] = m.dash;                            \
    if (units_or != nullptr) units_or[whole] = m.units_or;                                             \
  }

template <class Unit>
AnchorMasks anchor_masks_scalar_block(const Unit* p) {
  return anchor_masks_scalar(p, kAnchorBlock);
}

template <class Unit>
void anchor_blocks_scalar(const Unit* units, std::size_t n, std::uint64_t* separator, std::uint64_t* at,
                          std::uint64_t* dash, std::uint32_t* units_or) {
  RG_SIMD_ANCHOR_LOOP(anchor_masks_scalar_block)
}

#if RG_SIMD_X86
template <class Unit>
void anchor_blocks_sse2(const Unit* units, std::size_t n, std::uint64_t* separator, std::uint64_t* at,
                        std::uint64_t* dash, std::uint32_t* units_or) {
  RG_SIMD_ANCHOR_LOOP(anchor_masks_sse2)
}

template <class Unit>
[[gnu::target("avx2")]] void anchor_blocks_avx2(const Unit* units, std::size_t n, std::uint64_t* separator,
                                                std::uint64_t* at, std::uint64_t* dash, std::uint32_t* units_or) {
  RG_SIMD_ANCHOR_LOOP(anchor_masks_avx2)
}
#endif

#if RG_SIMD_NEON
template <class Unit>
void anchor_blocks_neon(const Unit* units, std::size_t n, std::uint64_t* separator, std::uint64_t* at,
                        std::uint64_t* dash, std::uint32_t* units_or) {
  RG_SIMD_ANCHOR_LOOP(anchor_masks_neon)
}
#endif

#undef RG_SIMD_ANCHOR_LOOP

}  // namespace detail

// Number of blocks (mask entries) that `n` units need.
constexpr std::size_t anchor_block_count(std::size_t n) { return (n + kAnchorBlock - 1) / kAnchorBlock; }

// Fills entries [0, anchor_block_count(n)) of each array with the masks of units[0, n), block
// by block; `units_or` may be null when the or is not wanted.
template <class Unit>
void anchor_blocks(const Unit* units, std::size_t n, std::uint64_t* separator, std::uint64_t* at, std::uint64_t* dash,
                   std::uint32_t* units_or, Path path = best_path()) {
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::anchor_blocks_avx2(units, n, separator, at, dash, units_or);
    case Path::sse2:
      return detail::anchor_blocks_sse2(units, n, separator, at, dash, units_or);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::anchor_blocks_neon(units, n, separator, at, dash, units_or);
#endif
    default:
      return detail::anchor_blocks_scalar(units, n, separator, at, dash, units_or);
  }
}

// ---------------------------------------------------------------------------------------
// Path stops: the first code unit at or after `from` (before `n`) that ends a run of path
// characters ([^\s'"<>|]). ASCII units are decided here: white space (\t \n \v \f \r, U+001C
// to U+0020), the apostrophe, the quotation mark, "<", ">" and "|". Every unit from U+0080 up
// is handed to `is_wide_stop`, which the caller gives the host's notion of white space.

// The stops below U+0040, one bit each.
inline constexpr std::uint64_t kLowPathStops = (std::uint64_t{0x1F} << 0x09) | (std::uint64_t{0x1F} << 0x1C) |
                                               (std::uint64_t{1} << '"') | (std::uint64_t{1} << '\'') |
                                               (std::uint64_t{1} << '<') | (std::uint64_t{1} << '>');

constexpr bool is_ascii_path_stop(std::uint32_t c) { return c < 64 ? ((kLowPathStops >> c) & 1) != 0 : c == '|'; }

namespace detail {

template <class Unit, class IsWideStop>
std::size_t find_path_stop_scalar(const Unit* p, std::size_t from, std::size_t n, IsWideStop& is_wide_stop) {
  for (; from < n; ++from) {
    const std::uint32_t c = p[from];
    if (c < 0x80 ? is_ascii_path_stop(c) : is_wide_stop(c)) return from;
  }
  return n;
}

#if RG_SIMD_X86
// Flags (one bit per unit, sixteen units) of the units that may stop a path: every unit up
// to the quotation mark (white space, the quotation mark, and a few other characters the
// caller tells apart), the apostrophe, "<", ">", "|", and every unit from U+0080 up.
template <class Unit>
inline unsigned path_stop_candidates_sse2(const Unit* p) {
  __m128i b;
  if constexpr (sizeof(Unit) == 1) {
    b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (sizeof(Unit) == 2) {
    // The signed pack: U+0080..U+7FFF become 0x80..0xFF, U+8000 up become 0 (a candidate too).
    b = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
  } else {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    b = _mm_packus_epi16(_mm_packs_epi32(w, x), _mm_packs_epi32(y, z));  // from U+0080 up: 0x80..0xFF
  }
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8('"')), b);
  // "<" and ">" are the two units that or 2 makes ">".
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
  const __m128i stops = _mm_or_si128(_mm_or_si128(low, angle), _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\'')),
                                                                            _mm_cmpeq_epi8(b, _mm_set1_epi8('|'))));
  return static_cast<unsigned>(_mm_movemask_epi8(stops) | _mm_movemask_epi8(b));
}
#endif

#if RG_SIMD_NEON
template <class Unit>
inline std::uint64_t path_stop_candidates_neon(const Unit* p) {
  uint8x16_t b;
  if constexpr (sizeof(Unit) == 1) {
    b = vld1q_u8(p);
  } else if constexpr (sizeof(Unit) == 2) {
    b = vcombine_u8(vqmovn_u16(vld1q_u16(p)), vqmovn_u16(vld1q_u16(p + 8)));
  } else {
    const uint16x8_t ab = vcombine_u16(vqmovn_u32(vld1q_u32(p)), vqmovn_u32(vld1q_u32(p + 4)));
    const uint16x8_t cd = vcombine_u16(vqmovn_u32(vld1q_u32(p + 8)), vqmovn_u32(vld1q_u32(p + 12)));
    b = vcombine_u8(vqmovn_u16(ab), vqmovn_u16(cd));
  }
  auto eq = [&](std::uint8_t c) { return vceqq_u8(b, vdupq_n_u8(c)); };
  const uint8x16_t stops =
      vorrq_u8(vorrq_u8(vorrq_u8(vcleq_u8(vsubq_u8(b, vdupq_n_u8(0x09)), vdupq_n_u8(4)),
                                 vcleq_u8(vsubq_u8(b, vdupq_n_u8(0x1C)), vdupq_n_u8(4))),
                        vorrq_u8(eq('\''), eq('"'))),
               vorrq_u8(vorrq_u8(eq('<'), eq('>')), vorrq_u8(eq('|'), vcgeq_u8(b, vdupq_n_u8(0x80)))));
  // Four bits per unit.
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stops), 4)), 0);
}
#endif

}  // namespace detail

template <class Unit, class IsWideStop>
[[gnu::always_inline]] inline std::size_t find_path_stop(const Unit* p, std::size_t from, std::size_t n,
                                                         IsWideStop is_wide_stop, Path path = best_path()) {
  constexpr std::size_t step = 16;
#if RG_SIMD_X86
  if (path != Path::scalar) {
    while (from + step <= n) {
      unsigned flags = detail::path_stop_candidates_sse2(p + from);
      while (flags != 0) {
        const std::size_t i = from + static_cast<std::size_t>(std::countr_zero(flags));
        const std::uint32_t c = p[i];
        if (c < 0x80 ? is_ascii_path_stop(c) : is_wide_stop(c)) return i;
        flags &= flags - 1;
      }
      from += step;
    }
  }
#elif RG_SIMD_NEON
  if (path != Path::scalar) {
    while (from + step <= n) {
      std::uint64_t flags = detail::path_stop_candidates_neon(p + from);
      while (flags != 0) {
        const std::size_t i = from + static_cast<std::size_t>(std::countr_zero(flags)) / 4;
        if (p[i] < 0x80 || is_wide_stop(static_cast<std::uint32_t>(p[i]))) return i;
        flags &= ~(std::uint64_t{0xF} << (4 * (i - from)));
      }
      from += step;
    }
  }
#else
  (void)path;
#endif
  return detail::find_path_stop_scalar(p, from, n, is_wide_stop);
}

// ---------------------------------------------------------------------------------------
// Path classes: for a block of up to 64 code units, one bit per unit (bit i for unit i) for
// each class the bit-parallel scan of _PATH_RE looks at. A path character is any unit but
// white space (ASCII's \t \n \v \f \r and U+001C to U+0020, and is_wide_space above ASCII),
// the apostrophe, the quotation mark, "<", ">" and "|".

using text::is_wide_space;

struct PathMasks {
  std::uint64_t path;       // path characters; clear past the units given
  std::uint64_t slash;      // "/"
  std::uint64_t backslash;  // "\"
  std::uint64_t colon;      // ":"
  std::uint64_t letter;     // A-Z, a-z

  friend bool operator==(const PathMasks&, const PathMasks&) = default;
};

namespace detail {

template <class Unit>
PathMasks path_masks_scalar(const Unit* p, std::size_t count) {
  PathMasks m{0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    const bool stop = c < 0x80 ? is_ascii_path_stop(c) : is_wide_space(c);
    m.path |= stop ? 0 : bit;
    m.slash |= c == '/' ? bit : 0;
    m.backslash |= c == '\\' ? bit : 0;
    m.colon |= c == ':' ? bit : 0;
    m.letter |= ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? bit : 0;
  }
  return m;
}

#if RG_SIMD_X86
// The white space from U+1680 up among eight 16-bit units, as all-ones lanes.
inline __m128i wide_space16_sse2(__m128i u) {
  auto eq = [&](int c) { return _mm_cmpeq_epi16(u, _mm_set1_epi16(static_cast<short>(c))); };
  const __m128i general = _mm_subs_epu16(_mm_sub_epi16(u, _mm_set1_epi16(0x2000)), _mm_set1_epi16(10));
  const __m128i lines = _mm_cmpeq_epi16(_mm_or_si128(u, _mm_set1_epi16(1)), _mm_set1_epi16(0x2029));
  return _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(0x1680), eq(0x3000)), _mm_or_si128(eq(0x202F), eq(0x205F))),
                      _mm_or_si128(lines, _mm_cmpeq_epi16(general, _mm_setzero_si128())));
}

// Sixteen units as bytes (units up to 0xFF keep their value, wider ones become 0x00 or 0xFF,
// which no class below holds) and the white space from U+1680 up among them as 0xFF bytes.
template <class Unit>
inline __m128i path_bytes_sse2(const Unit* p, __m128i& wide_space) {
  if constexpr (sizeof(Unit) == 1) {
    wide_space = _mm_setzero_si128();
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (sizeof(Unit) == 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    wide_space = _mm_packs_epi16(wide_space16_sse2(a), wide_space16_sse2(b));
    return _mm_packus_epi16(a, b);
  } else {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    // Signed saturation: from U+8000 up the units become 0x7FFF, no white space.
    const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
    const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
    wide_space = _mm_packs_epi16(wide_space16_sse2(ab), wide_space16_sse2(cd));
    return _mm_packus_epi16(ab, cd);
  }
}

template <class Unit>
inline PathMasks path_masks_sse2(const Unit* p) {
  PathMasks m{0, 0, 0, 0, 0};
  std::uint64_t stops = 0;
  for (unsigned k = 0; k < 4; ++k) {
    __m128i wide_space;
    const __m128i b = path_bytes_sse2(p + 16 * k, wide_space);
    auto eq = [&](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
    auto in_range = [](__m128i v, char lo, char count) {
      const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(lo));
      return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(static_cast<char>(count - 1))), t);
    };
    auto bits = [&](__m128i v) { return std::uint64_t(unsigned(_mm_movemask_epi8(v))) << (16 * k); };
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(in_range(b, 0x09, 5), in_range(b, 0x1C, 5)), _mm_or_si128(eq('\''), eq('"'))),
        _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('<'), eq('>')), _mm_or_si128(eq('|'), wide_space)),
                     _mm_or_si128(eq(static_cast<char>(0x85)), eq(static_cast<char>(0xA0)))));
    stops |= bits(stop);
    m.slash |= bits(eq('/'));
    m.backslash |= bits(eq('\\'));
    m.colon |= bits(eq(':'));
    m.letter |= bits(in_range(_mm_or_si128(b, _mm_set1_epi8(0x20)), 'a', 26));
  }
  m.path = ~stops;
  return m;
}

// Each byte's entry of `by_high_nibble` (by its high half) and-ed with its entry of
// `by_low_nibble` (by its low half).
[[gnu::target("avx2")]] inline __m256i nibble_lookup_avx2(__m256i bytes, __m256i by_high_nibble,
                                                          __m256i by_low_nibble) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(by_high_nibble, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)),
                          _mm256_shuffle_epi8(by_low_nibble, _mm256_and_si256(bytes, nibble)));
}

// The white space from U+1680 up among thirty-two 16-bit units, a then b, as bytes in the
// order of _mm256_packus_epi16(a, b): not 0 for white space, 0 for anything else. Each unit is
// looked up by the two nibbles of its high byte and the two of its low byte, and is white space
// when the four entries share a bit (bit 0: U+1680; 1: U+2000-U+200A; 2: U+2028, U+2029 and
// U+202F; 3: U+205F; 4: U+3000). Fewer operations than comparing with each of them.
[[gnu::target("avx2")]] inline __m256i wide_space_bytes_avx2(__m256i a, __m256i b) {
  const __m256i by_high_high = _mm256_setr_epi8(0, 1, 2 | 4 | 8, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                0, 1, 2 | 4 | 8, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i by_high_low = _mm256_setr_epi8(2 | 4 | 8 | 16, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                               2 | 4 | 8 | 16, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i by_low_high = _mm256_setr_epi8(2 | 16, 0, 4, 0, 0, 8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  //
                                               2 | 16, 0, 4, 0, 0, 8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  const __m256i by_low_low = _mm256_setr_epi8(1 | 2 | 16, 2, 2, 2, 2, 2, 2, 2, 2 | 4, 2 | 4, 2, 0, 0, 0, 0, 4 | 8,  //
                                              1 | 2 | 16, 2, 2, 2, 2, 2, 2, 2, 2 | 4, 2 | 4, 2, 0, 0, 0, 0, 4 | 8);
  const __m256i low_byte = _mm256_set1_epi16(0xFF);
  const __m256i low = _mm256_packus_epi16(_mm256_and_si256(a, low_byte), _mm256_and_si256(b, low_byte));
  const __m256i high = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
  return _mm256_and_si256(nibble_lookup_avx2(high, by_high_high, by_high_low),
                          nibble_lookup_avx2(low, by_low_high, by_low_low));
}

// Thirty-two units as bytes in order, as path_bytes_sse2, but with the white space from
// U+1680 up as bytes that are not 0.
template <class Unit>
[[gnu::target("avx2")]] inline __m256i path_bytes_avx2(const Unit* p, __m256i& wide_space) {
  if constexpr (sizeof(Unit) == 1) {
    wide_space = _mm256_setzero_si256();
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  } else if constexpr (sizeof(Unit) == 2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    wide_space = _mm256_permute4x64_epi64(wide_space_bytes_avx2(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  } else {
    const __m256i* q = reinterpret_cast<const __m256i*>(p);
    // Signed saturation: from U+8000 up the units become 0x7FFF, no white space.
    const __m256i ab = _mm256_packs_epi32(_mm256_loadu_si256(q), _mm256_loadu_si256(q + 1));
    const __m256i cd = _mm256_packs_epi32(_mm256_loadu_si256(q + 2), _mm256_loadu_si256(q + 3));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    wide_space = _mm256_permutevar8x32_epi32(wide_space_bytes_avx2(ab, cd), order);
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
  }
}

// The stops come from two table lookups, by the low and by the high half of each byte: a
// byte is a stop when the entries share a bit (bit 0: 0x09-0x0D, 1: 0x1C-0x1F, 2: the space,
// '"' and "'", 3: "<" and ">", 4: "|", 5: U+0085, 6: U+00A0).
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline PathMasks path_masks_inline_avx2(const Unit* p) {
  const __m256i by_low = _mm256_setr_epi8(4 | 64, 0, 4, 0, 0, 32, 0, 4, 0, 1, 1, 1, 1 | 2 | 8 | 16, 1 | 2, 2 | 8, 2,
                                          4 | 64, 0, 4, 0, 0, 32, 0, 4, 0, 1, 1, 1, 1 | 2 | 8 | 16, 1 | 2, 2 | 8, 2);
  const __m256i by_high = _mm256_setr_epi8(1, 2, 4, 8, 0, 0, 0, 16, 32, 0, 64, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 16,
                                           32, 0, 64, 0, 0, 0, 0, 0);
  PathMasks m{0, 0, 0, 0, 0};
  for (unsigned k = 0; k < 2; ++k) {
    __m256i wide_space;
    const __m256i b = path_bytes_avx2(p + 32 * k, wide_space);
    const __m256i stops = _mm256_or_si256(nibble_lookup_avx2(b, by_high, by_low), wide_space);
    const __m256i path = _mm256_cmpeq_epi8(stops, _mm256_setzero_si256());
    const __m256i folded = _mm256_sub_epi8(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    const unsigned shift = 32 * k;
    m.path |= std::uint64_t(unsigned(_mm256_movemask_epi8(path))) << shift;
    m.slash |= std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('/'))))) << shift;
    m.backslash |= std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'))))) << shift;
    m.colon |= std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(':'))))) << shift;
    m.letter |= std::uint64_t(unsigned(
                    _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(folded, _mm256_set1_epi8(25)), folded))))
                << shift;
  }
  keep_in_register(m.path);
  keep_in_register(m.slash);
  keep_in_register(m.backslash);
  keep_in_register(m.colon);
  keep_in_register(m.letter);
  return m;
}

// The same, callable from code compiled without AVX2 (which cannot inline the one above).
template <class Unit>
[[gnu::target("avx2")]] inline PathMasks path_masks_avx2(const Unit* p) {
  return path_masks_inline_avx2(p);
}
#endif

#if RG_SIMD_NEON
inline uint16x8_t wide_space16_neon(uint16x8_t u) {
  auto eq = [&](std::uint16_t c) { return vceqq_u16(u, vdupq_n_u16(c)); };
  const uint16x8_t general = vcleq_u16(vsubq_u16(u, vdupq_n_u16(0x2000)), vdupq_n_u16(10));
  const uint16x8_t lines = vceqq_u16(vorrq_u16(u, vdupq_n_u16(1)), vdupq_n_u16(0x2029));
  return vorrq_u16(vorrq_u16(vorrq_u16(eq(0x1680), eq(0x3000)), vorrq_u16(eq(0x202F), eq(0x205F))),
                   vorrq_u16(lines, general));
}

template <class Unit>
inline uint8x16_t path_bytes_neon(const Unit* p, uint8x16_t& wide_space) {
  if constexpr (sizeof(Unit) == 1) {
    wide_space = vdupq_n_u8(0);
    return vld1q_u8(p);
  } else if constexpr (sizeof(Unit) == 2) {
    const uint16x8_t a = vld1q_u16(p), b = vld1q_u16(p + 8);
    wide_space = vcombine_u8(vmovn_u16(wide_space16_neon(a)), vmovn_u16(wide_space16_neon(b)));
    return vcombine_u8(vqmovn_u16(a), vqmovn_u16(b));  // saturating: 0x100.. -> 0xFF
  } else {
    // Saturating: from U+10000 up the units become 0xFFFF, no white space.
    const uint16x8_t ab = vcombine_u16(vqmovn_u32(vld1q_u32(p)), vqmovn_u32(vld1q_u32(p + 4)));
    const uint16x8_t cd = vcombine_u16(vqmovn_u32(vld1q_u32(p + 8)), vqmovn_u32(vld1q_u32(p + 12)));
    wide_space = vcombine_u8(vmovn_u16(wide_space16_neon(ab)), vmovn_u16(wide_space16_neon(cd)));
    return vcombine_u8(vqmovn_u16(ab), vqmovn_u16(cd));
  }
}

template <class Unit>
inline PathMasks path_masks_neon(const Unit* p) {
  uint8x16_t stop[4], slash[4], backslash[4], colon[4], letter[4];
  // Unrolled, so that the class vectors stay in registers: for 2- and 4-byte units GCC
  // otherwise keeps the loop and passes them through the stack arrays to the bit sums.
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
  for (unsigned k = 0; k < 4; ++k) {
    uint8x16_t wide_space;
    const uint8x16_t b = path_bytes_neon(p + 16 * k, wide_space);
    auto eq = [&](std::uint8_t c) { return vceqq_u8(b, vdupq_n_u8(c)); };
    auto in_range = [](uint8x16_t v, std::uint8_t lo, std::uint8_t count) {
      return vcleq_u8(vsubq_u8(v, vdupq_n_u8(lo)), vdupq_n_u8(static_cast<std::uint8_t>(count - 1)));
    };
    stop[k] = vorrq_u8(
        vorrq_u8(vorrq_u8(in_range(b, 0x09, 5), in_range(b, 0x1C, 5)), vorrq_u8(eq('\''), eq('"'))),
        vorrq_u8(vorrq_u8(vorrq_u8(eq('<'), eq('>')), vorrq_u8(eq('|'), wide_space)), vorrq_u8(eq(0x85), eq(0xA0))));
    slash[k] = eq('/');
    backslash[k] = eq('\\');
    colon[k] = eq(':');
    letter[k] = in_range(vorrq_u8(b, vdupq_n_u8(0x20)), 'a', 26);
  }
  PathMasks m{};
  m.path = ~bits_neon(stop[0], stop[1], stop[2], stop[3]);
  m.slash = bits_neon(slash[0], slash[1], slash[2], slash[3]);
  m.backslash = bits_neon(backslash[0], backslash[1], backslash[2], backslash[3]);
  m.colon = bits_neon(colon[0], colon[1], colon[2], colon[3]);
  m.letter = bits_neon(letter[0], letter[1], letter[2], letter[3]);
  return m;
}
#endif

}  // namespace detail

// The path classes of the `count` (at most 64) units at `p`.
template <class Unit>
[[gnu::always_inline]] inline PathMasks path_masks(const Unit* p, std::size_t count, Path path = best_path()) {
  if (count == kAnchorBlock && path != Path::scalar) {
#if RG_SIMD_X86
    if (path == Path::avx2) return detail::path_masks_avx2(p);
    return detail::path_masks_sse2(p);
#elif RG_SIMD_NEON
    return detail::path_masks_neon(p);
#endif
  }
  return detail::path_masks_scalar(p, count);
}

namespace detail {

template <class Unit>
void path_mask_blocks_scalar(const Unit* units, std::size_t blocks, PathMasks* out) {
  for (std::size_t k = 0; k < blocks; ++k) out[k] = path_masks_scalar(units + k * kAnchorBlock, kAnchorBlock);
}

#if RG_SIMD_X86
template <class Unit>
void path_mask_blocks_sse2(const Unit* units, std::size_t blocks, PathMasks* out) {
  for (std::size_t k = 0; k < blocks; ++k) out[k] = path_masks_sse2(units + k * kAnchorBlock);
}

template <class Unit>
[[gnu::target("avx2")]] void path_mask_blocks_avx2(const Unit* units, std::size_t blocks, PathMasks* out) {
  for (std::size_t k = 0; k < blocks; ++k) out[k] = path_masks_inline_avx2(units + k * kAnchorBlock);
}
#endif

#if RG_SIMD_NEON
template <class Unit>
void path_mask_blocks_neon(const Unit* units, std::size_t blocks, PathMasks* out) {
  for (std::size_t k = 0; k < blocks; ++k) out[k] = path_masks_neon(units + k * kAnchorBlock);
}
#endif

}  // namespace detail

// The path classes of `blocks` whole blocks of 64 units at `units`, block k into out[k]: one
// call for several blocks, so that the vector constants are set up once for all of them.
template <class Unit>
void path_mask_blocks(const Unit* units, std::size_t blocks, PathMasks* out, Path path = best_path()) {
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::path_mask_blocks_avx2(units, blocks, out);
    case Path::sse2:
      return detail::path_mask_blocks_sse2(units, blocks, out);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::path_mask_blocks_neon(units, blocks, out);
#endif
    default:
      return detail::path_mask_blocks_scalar(units, blocks, out);
  }
}

// ---------------------------------------------------------------------------------------
// Copies between code unit widths: out[i] = units[i] for i < count. When `To` is narrower
// than `From`, every unit must fit in `To`.

namespace detail {

template <class From, class To>
void convert_copy_scalar(const From* units, std::size_t count, To* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(units[i]);
}

}  // namespace detail

template <class From, class To>
void convert_copy(const From* units, std::size_t count, To* out, Path path = best_path()) {
  if constexpr (sizeof(From) == sizeof(To)) {
    (void)path;
    if (count != 0) std::memcpy(out, units, count * sizeof(From));
  } else {
    std::size_t i = 0;
#if RG_SIMD_X86
    if (path != Path::scalar) {
      if constexpr (sizeof(From) == 4 && sizeof(To) == 2) {
        // The signed pack saturates at 0x7FFF: shift the units down by 0x8000 and back up.
        const __m128i bias32 = _mm_set1_epi32(0x8000);
        const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
        for (; count - i >= 8; i += 8) {
          const __m128i a = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i)), bias32);
          const __m128i b = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 4)), bias32);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(_mm_packs_epi32(a, b), bias16));
        }
      } else if constexpr (sizeof(From) == 4 && sizeof(To) == 1) {
        for (; count - i >= 16; i += 16) {
          const __m128i* q = reinterpret_cast<const __m128i*>(units + i);
          const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
          const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(ab, cd));
        }
      } else if constexpr (sizeof(From) == 2 && sizeof(To) == 1) {
        for (; count - i >= 16; i += 16) {
          const __m128i* q = reinterpret_cast<const __m128i*>(units + i);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                           _mm_packus_epi16(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)));
        }
      }
    }
#elif RG_SIMD_NEON
    if (path != Path::scalar) {
      if constexpr (sizeof(From) == 4 && sizeof(To) == 2) {
        for (; count - i >= 8; i += 8) {
          vst1q_u16(reinterpret_cast<std::uint16_t*>(out + i),
                    vcombine_u16(vmovn_u32(vld1q_u32(reinterpret_cast<const std::uint32_t*>(units + i))),
                                 vmovn_u32(vld1q_u32(reinterpret_cast<const std::uint32_t*>(units + i + 4)))));
        }
      } else if constexpr (sizeof(From) == 4 && sizeof(To) == 1) {
        for (; count - i >= 8; i += 8) {
          const uint16x8_t h =
              vcombine_u16(vmovn_u32(vld1q_u32(reinterpret_cast<const std::uint32_t*>(units + i))),
                           vmovn_u32(vld1q_u32(reinterpret_cast<const std::uint32_t*>(units + i + 4))));
          vst1_u8(reinterpret_cast<std::uint8_t*>(out + i), vmovn_u16(h));
        }
      } else if constexpr (sizeof(From) == 2 && sizeof(To) == 1) {
        for (; count - i >= 8; i += 8) {
          vst1_u8(reinterpret_cast<std::uint8_t*>(out + i),
                  vmovn_u16(vld1q_u16(reinterpret_cast<const std::uint16_t*>(units + i))));
        }
      }
    }
#else
    (void)path;
#endif
    detail::convert_copy_scalar(units + i, count - i, out + i);
  }
}

// ---------------------------------------------------------------------------------------
// JSON escapes with ASCII-only output, as the interpreter's json writes a string's code
// units (2 or 4 bytes wide) between the quotes: \" \\ \b \f \n \r \t, every other unit outside
// U+0020..U+007E as \u and four lower-case hex digits, a unit beyond U+FFFF as the \u escapes
// of its UTF-16 surrogate pair. The vector paths build each unit's output in a slot of 16
// bytes (8 for the 2-byte units of the AVX2 path) and store the slots one after another, each
// overwriting the unused end of the one before:
// no branch depends on the text, so text mixing scripts and spaces costs no more than text
// of one kind.

// Most bytes one code unit of this width becomes.
template <class Unit>
inline constexpr std::size_t kJsonEscapedUnit = sizeof(Unit) == 4 ? 12 : 6;
// Bytes past the end of the output that escape_json may write (and leave undefined).
inline constexpr std::size_t kJsonEscapeSlack = 16;

namespace detail {

inline constexpr char kJsonHexDigits[] = "0123456789abcdef";

template <class Unit>
char* escape_json_scalar(const Unit* units, std::size_t count, char* out) {
  auto put_u = [&out](std::uint32_t c) {
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = kJsonHexDigits[(c >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = units[i];
    char letter = 0;
    switch (c) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      default:
        break;
    }
    if (letter != 0) {
      *out++ = '\\';
      *out++ = letter;
    } else if (c >= 0x20 && c < 0x7F) {
      *out++ = static_cast<char>(c);
    } else if (c >= 0x10000) {
      put_u(0xD800 | ((c - 0x10000) >> 10));
      put_u(0xDC00 | (c & 0x3FF));
    } else {
      put_u(c);
    }
  }
  return out;
}

// The byte tables of the vector paths (16 bytes each; 0xFF selects a zero byte in the byte
// shuffles of both instruction sets).
struct JsonEscapeTables {
  std::uint8_t hex[16];
  std::uint8_t letter[16];       // the letter of the two-character escape of U+0008..U+000F
  std::uint8_t first_unit[16];   // the slot's hex digits from those of two units: the first
  std::uint8_t second_unit[16];  // ... and the second
  std::uint8_t lead[4][16];      // the slot's lead bytes from those of unit k of four
};

inline constexpr std::uint8_t kZ = 0xFF;
// The hex digits of a unit's 32-bit (high, low surrogate) word, as the vector paths lay them
// out: byte b of the word as its high nibble's digit then its low one's, at 2b and 2b + 1.
// The slot wants bytes 1, 0 of the word at 2..5 and bytes 3, 2 at 8..11. The four lead bytes of
// a unit go to 0, 1 and 6, 7.
inline constexpr JsonEscapeTables kJsonEscapeTables = {
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
    {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0},
    {kZ, kZ, 2, 3, 0, 1, kZ, kZ, 6, 7, 4, 5, kZ, kZ, kZ, kZ},
    {kZ, kZ, 10, 11, 8, 9, kZ, kZ, 14, 15, 12, 13, kZ, kZ, kZ, kZ},
    {{0, 1, kZ, kZ, kZ, kZ, 2, 3, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {4, 5, kZ, kZ, kZ, kZ, 6, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {8, 9, kZ, kZ, kZ, kZ, 10, 11, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ},
     {12, 13, kZ, kZ, kZ, kZ, 14, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ}},
};

// Per unit c, what every vector path computes first:
//   word:   the high unit of the escape (c itself below U+10000, else the high surrogate) in
//           the low half, the low surrogate in the high half;
//   lead:   the slot's first two bytes (c itself when printed as it is, "\" and the letter of
//           a two-character escape, else "\u") and "\u" of the low surrogate;
//   length: 1, 2, 6 or 12.
// The slots are stored at offsets from one running sum of the lengths (eight byte-wide sums
// in one 64-bit multiply), so that the stores do not wait on each other.

inline constexpr std::uint64_t kByteSums = 0x0101010101010101ULL;

#if RG_SIMD_X86
// The AVX2 paths find the lead and the length of 16 units at a time, in 16-bit lanes. The seven
// units with a two-character escape have seven different hashes (c + (c >> 4)) & 15, so one
// lookup by the hash and one compare find them.
struct JsonEscapeTablesAvx2 {
  // By hash: the unit with a two-character escape, else 0x7F (whose own hash, 0x86, looks up 0).
  std::uint8_t escaped_unit[16];
  std::uint8_t letter[16];  // by hash: the letter of that escape
  // The 8-byte slots of 2-byte units (four units' digits to two slots): the first two units,
  // then the other two.
  std::uint8_t first_pair[16];
  std::uint8_t second_pair[16];
};

inline constexpr std::uint8_t kNoEscape = 0x7F;
inline constexpr JsonEscapeTablesAvx2 kJsonEscapeTablesAvx2 = {
    {kNoEscape, '\\', kNoEscape, kNoEscape, '"', kNoEscape, kNoEscape, kNoEscape, '\b', '\t', '\n', kNoEscape, '\f',
     '\r', kNoEscape, kNoEscape},
    {0, '\\', 0, 0, '"', 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0},
    {kZ, kZ, 2, 3, 0, 1, kZ, kZ, kZ, kZ, 6, 7, 4, 5, kZ, kZ},
    {kZ, kZ, 10, 11, 8, 9, kZ, kZ, kZ, kZ, 14, 15, 12, 13, kZ, kZ},
};

// A 16-byte table in both lanes, for byte lookups by _mm256_shuffle_epi8.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i table_avx2(const std::uint8_t* table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

struct JsonLeadsAvx2 {
  __m256i lead;    // the slot's first two bytes
  __m256i length;  // 1, 2 or 6
};

// The leads and lengths of 16 units below U+10000 in 16-bit lanes (a unit of U+FFFF stands for
// one beyond, which is escaped as \u as well).
[[gnu::target("avx2"), gnu::always_inline]] inline JsonLeadsAvx2 json_leads_avx2(__m256i c, __m256i escaped_unit,
                                                                                 __m256i letters) {
  // U+0020..U+007E: c + 0x7FE0 takes them to the least 16-bit values.
  const __m256i printable =
      _mm256_cmpgt_epi16(_mm256_set1_epi16(INT16_MIN + 0x5F), _mm256_add_epi16(c, _mm256_set1_epi16(0x7FE0)));
  // The hash in the low byte; the high byte's top bit set, so that it looks up 0 (and only a
  // unit below U+0100 can match).
  const __m256i hash = _mm256_or_si256(_mm256_add_epi16(c, _mm256_srli_epi16(c, 4)), _mm256_set1_epi16(INT16_MIN));
  const __m256i two = _mm256_cmpeq_epi16(c, _mm256_shuffle_epi8(escaped_unit, hash));
  const __m256i plain = _mm256_andnot_si256(two, printable);
  const __m256i two_lead =
      _mm256_or_si256(_mm256_slli_epi16(_mm256_shuffle_epi8(letters, hash), 8), _mm256_set1_epi16('\\'));
  const __m256i lead = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_set1_epi16(0x755C), two_lead, two), c, plain);
  const __m256i length = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_set1_epi16(6), _mm256_set1_epi16(2), two),
                                            _mm256_set1_epi16(1), plain);
  return {lead, length};
}

// The running sums of two groups of eight byte-wide lengths (the low and the high 64 bits):
// byte k of each is the end of slot k of its group.
[[gnu::target("avx2"), gnu::always_inline]] inline void slot_ends(__m128i lengths, std::uint64_t ends[2]) {
  ends[0] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lengths)) * kByteSums;
  ends[1] = static_cast<std::uint64_t>(_mm_extract_epi64(lengths, 1)) * kByteSums;
}

[[gnu::always_inline]] inline std::size_t slot_end(std::uint64_t ends, int k) { return (ends >> (8 * k)) & 0xFF; }

// 2-byte units: 16 at a time, each in an 8-byte slot (two in each 128-bit half).
[[gnu::target("avx2")]] inline char* escape_json_avx2(const std::uint16_t* units, std::size_t count, char* out) {
  const JsonEscapeTablesAvx2& t = kJsonEscapeTablesAvx2;
  const __m256i hex = table_avx2(kJsonEscapeTables.hex);
  const __m256i escaped_unit = table_avx2(t.escaped_unit), letters = table_avx2(t.letter);
  const __m256i first_pair = table_avx2(t.first_pair), second_pair = table_avx2(t.second_pair);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  auto put_low = [](char* at, __m128i slots) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), slots); };
  // (movhps; the double-typed store of _mm_storeh_pd would claim an alignment the slot lacks)
  auto put_high = [](char* at, __m128i slots) { _mm_storeh_pi(reinterpret_cast<__m64*>(at), _mm_castsi128_ps(slots)); };
  std::size_t i = 0;
  for (; count - i >= 16; i += 16) {
    // Lane k of 16: unit k (units 0-7 in the low 128 bits, 8-15 in the high).
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
    const JsonLeadsAvx2 leads = json_leads_avx2(c, escaped_unit, letters);
    const __m256i packed = _mm256_packus_epi16(leads.length, leads.length);
    std::uint64_t ends[2];
    slot_ends(_mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)), ends);

    // Hex digits of the units, four bytes each (those of the low byte, then the high byte's):
    // units 0-3 (8-11) in `digits03`, 4-7 (12-15) in `digits47`.
    const __m256i low_digits = _mm256_shuffle_epi8(hex, _mm256_and_si256(c, nibble));
    const __m256i high_digits = _mm256_shuffle_epi8(hex, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
    const __m256i digits03 = _mm256_unpacklo_epi8(high_digits, low_digits);
    const __m256i digits47 = _mm256_unpackhi_epi8(high_digits, low_digits);
    // Each unit's lead at the start of a 64-bit lane: units 0-3 (8-11) in `lead03`, 4-7 in `lead47`.
    const __m256i lead03 = _mm256_unpacklo_epi16(leads.lead, leads.lead);
    const __m256i lead47 = _mm256_unpackhi_epi16(leads.lead, leads.lead);
    // The slots of units 0, 1 and 8, 9; 2, 3 and 10, 11; and so on.
    const __m256i s01 =
        _mm256_blend_epi16(_mm256_shuffle_epi8(digits03, first_pair), _mm256_unpacklo_epi32(lead03, lead03), 0x11);
    const __m256i s23 =
        _mm256_blend_epi16(_mm256_shuffle_epi8(digits03, second_pair), _mm256_unpackhi_epi32(lead03, lead03), 0x11);
    const __m256i s45 =
        _mm256_blend_epi16(_mm256_shuffle_epi8(digits47, first_pair), _mm256_unpacklo_epi32(lead47, lead47), 0x11);
    const __m256i s67 =
        _mm256_blend_epi16(_mm256_shuffle_epi8(digits47, second_pair), _mm256_unpackhi_epi32(lead47, lead47), 0x11);
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t e = ends[half];
      const __m128i h01 = half == 0 ? _mm256_castsi256_si128(s01) : _mm256_extracti128_si256(s01, 1);
      const __m128i h23 = half == 0 ? _mm256_castsi256_si128(s23) : _mm256_extracti128_si256(s23, 1);
      const __m128i h45 = half == 0 ? _mm256_castsi256_si128(s45) : _mm256_extracti128_si256(s45, 1);
      const __m128i h67 = half == 0 ? _mm256_castsi256_si128(s67) : _mm256_extracti128_si256(s67, 1);
      put_low(out, h01);
      put_high(out + slot_end(e, 0), h01);
      put_low(out + slot_end(e, 1), h23);
      put_high(out + slot_end(e, 2), h23);
      put_low(out + slot_end(e, 3), h45);
      put_high(out + slot_end(e, 4), h45);
      put_low(out + slot_end(e, 5), h67);
      put_high(out + slot_end(e, 6), h67);
      out += slot_end(e, 7);
    }
  }
  // The compiler leaves the upper halves in use here, which would slow the SSE code that
  // follows (the caller's, the C library's).
  _mm256_zeroupper();
  return escape_json_scalar(units + i, count - i, out);
}

// The 16-byte slots of eight 4-byte units `c` (units 0-3 in the low 128 bits, 4-7 in the high)
// from their leads (32-bit: the slot's first two bytes, then "\u"), stored at `out` and the
// offsets of `ends`.
[[gnu::target("avx2"), gnu::always_inline]] inline void put_json_slots_avx2(char* out, std::uint64_t ends, __m256i c,
                                                                            __m256i astral, __m256i lead, __m256i hex) {
  const JsonEscapeTables& t = kJsonEscapeTables;
  const __m256i first = table_avx2(t.first_unit), second = table_avx2(t.second_unit);
  // 0xD800 + ((c - 0x10000) >> 10) == 0xD7C0 + (c >> 10) in the low half, 0xDC00 in the high
  // half, which below U+10000 goes unused.
  const __m256i pair = _mm256_add_epi32(_mm256_srli_epi32(c, 10), _mm256_set1_epi32(0xDC00D7C0));
  // ... and the low ten bits of c in the high half.
  const __m256i word =
      _mm256_or_si256(_mm256_blendv_epi8(c, pair, astral), _mm256_srli_epi32(_mm256_slli_epi32(c, 22), 6));
  // Hex digits of the words: units 0, 1 (4, 5) in `digits01`, units 2, 3 (6, 7) in `digits23`.
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(word, 4), nibble);
  const __m256i low_nibbles = _mm256_and_si256(word, nibble);
  const __m256i digits01 = _mm256_shuffle_epi8(hex, _mm256_unpacklo_epi8(high_nibbles, low_nibbles));
  const __m256i digits23 = _mm256_shuffle_epi8(hex, _mm256_unpackhi_epi8(high_nibbles, low_nibbles));
  // The slots of units 0 and 4, 1 and 5, 2 and 6, 3 and 7: the digits, and the unit's lead
  // copied to every 32 bits, of which 16-bit words 0 and 3 are kept.
  const __m256i s04 = _mm256_blend_epi16(_mm256_shuffle_epi8(digits01, first), _mm256_shuffle_epi32(lead, 0x00), 0x09);
  const __m256i s15 = _mm256_blend_epi16(_mm256_shuffle_epi8(digits01, second), _mm256_shuffle_epi32(lead, 0x55), 0x09);
  const __m256i s26 = _mm256_blend_epi16(_mm256_shuffle_epi8(digits23, first), _mm256_shuffle_epi32(lead, 0xAA), 0x09);
  const __m256i s37 = _mm256_blend_epi16(_mm256_shuffle_epi8(digits23, second), _mm256_shuffle_epi32(lead, 0xFF), 0x09);
  auto put = [](char* at, __m128i slot) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), slot); };
  put(out, _mm256_castsi256_si128(s04));
  put(out + slot_end(ends, 0), _mm256_castsi256_si128(s15));
  put(out + slot_end(ends, 1), _mm256_castsi256_si128(s26));
  put(out + slot_end(ends, 2), _mm256_castsi256_si128(s37));
  put(out + slot_end(ends, 3), _mm256_extracti128_si256(s04, 1));
  put(out + slot_end(ends, 4), _mm256_extracti128_si256(s15, 1));
  put(out + slot_end(ends, 5), _mm256_extracti128_si256(s26, 1));
  put(out + slot_end(ends, 6), _mm256_extracti128_si256(s37, 1));
}

// 4-byte units: 16 at a time, their leads and lengths found in 16-bit lanes, each unit in a
// 16-byte slot.
[[gnu::target("avx2")]] inline char* escape_json_avx2(const std::uint32_t* units, std::size_t count, char* out) {
  const JsonEscapeTablesAvx2& t = kJsonEscapeTablesAvx2;
  const __m256i hex = table_avx2(kJsonEscapeTables.hex);
  const __m256i escaped_unit = table_avx2(t.escaped_unit), letters = table_avx2(t.letter);
  const __m256i plane_end = _mm256_set1_epi32(0xFFFF);
  std::size_t i = 0;
  for (; count - i >= 16; i += 16) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i + 8));
    const __m256i astral0 = _mm256_cmpgt_epi32(c0, plane_end), astral1 = _mm256_cmpgt_epi32(c1, plane_end);
    // In 16-bit lanes (units beyond U+FFFF as U+FFFF): units 0-3 and 8-11 in the low 128
    // bits, 4-7 and 12-15 in the high, as the two packs below lay them out.
    const JsonLeadsAvx2 leads = json_leads_avx2(_mm256_packus_epi32(c0, c1), escaped_unit, letters);
    const __m256i length =
        _mm256_blendv_epi8(leads.length, _mm256_set1_epi16(12), _mm256_packs_epi32(astral0, astral1));
    const __m256i packed = _mm256_packus_epi16(length, length);
    std::uint64_t ends[2];
    slot_ends(_mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)), ends);
    // The 32-bit leads of units 0-7 and of 8-15, in the order of c0 and c1.
    const __m256i u = _mm256_set1_epi16(0x755C);
    put_json_slots_avx2(out, ends[0], c0, astral0, _mm256_unpacklo_epi16(leads.lead, u), hex);
    out += slot_end(ends[0], 7);
    put_json_slots_avx2(out, ends[1], c1, astral1, _mm256_unpackhi_epi16(leads.lead, u), hex);
    out += slot_end(ends[1], 7);
  }
  // The compiler leaves the upper halves in use here, which would slow the SSE code that
  // follows (the caller's, the C library's).
  _mm256_zeroupper();
  return escape_json_scalar(units + i, count - i, out);
}
#endif

#if RG_SIMD_NEON
template <class Unit>
char* escape_json_neon(const Unit* units, std::size_t count, char* out) {
  const JsonEscapeTables& t = kJsonEscapeTables;
  const uint8x16_t hex = vld1q_u8(t.hex), letters = vld1q_u8(t.letter);
  const uint8x16_t first = vld1q_u8(t.first_unit), second = vld1q_u8(t.second_unit);
  const uint8x16_t lead0 = vld1q_u8(t.lead[0]), lead1 = vld1q_u8(t.lead[1]);
  const uint8x16_t lead2 = vld1q_u8(t.lead[2]), lead3 = vld1q_u8(t.lead[3]);
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    uint32x4_t c;
    if constexpr (sizeof(Unit) == 2) {
      c = vmovl_u16(vld1_u16(reinterpret_cast<const std::uint16_t*>(units + i)));
    } else {
      c = vld1q_u32(reinterpret_cast<const std::uint32_t*>(units + i));
    }
    const uint32x4_t astral = vcgtq_u32(c, vdupq_n_u32(0xFFFF));
    const uint32x4_t high = vbslq_u32(astral, vaddq_u32(vshrq_n_u32(c, 10), vdupq_n_u32(0xD7C0)), c);
    const uint32x4_t low = vorrq_u32(vandq_u32(c, vdupq_n_u32(0x3FF)), vdupq_n_u32(0xDC00));
    const uint32x4_t word = vorrq_u32(high, vshlq_n_u32(low, 16));

    uint32x4_t letter = vandq_u32(vreinterpretq_u32_u8(vqtbl1q_u8(letters, vreinterpretq_u8_u32(c))),
                                  vceqq_u32(vshrq_n_u32(c, 3), vdupq_n_u32(1)));
    letter = vorrq_u32(letter, vandq_u32(vceqq_u32(c, vdupq_n_u32('"')), vdupq_n_u32('"')));
    letter = vorrq_u32(letter, vandq_u32(vceqq_u32(c, vdupq_n_u32('\\')), vdupq_n_u32('\\')));
    const uint32x4_t two = vtstq_u32(letter, letter);
    const uint32x4_t printable = vandq_u32(vcgeq_u32(c, vdupq_n_u32(0x20)), vcleq_u32(c, vdupq_n_u32(0x7E)));
    const uint32x4_t plain = vbicq_u32(printable, two);
    const uint32x4_t lead = vorrq_u32(
        vbslq_u32(plain, c, vbslq_u32(two, vorrq_u32(vdupq_n_u32('\\'), vshlq_n_u32(letter, 8)), vdupq_n_u32(0x755C))),
        vdupq_n_u32(0x755C0000));
    const uint32x4_t length = vbslq_u32(
        plain, vdupq_n_u32(1), vbslq_u32(two, vdupq_n_u32(2), vbslq_u32(astral, vdupq_n_u32(12), vdupq_n_u32(6))));
    // The four lengths as bytes, then their running sums.
    const std::uint32_t ends =
        vget_lane_u32(vreinterpret_u32_u8(vmovn_u16(vcombine_u16(vmovn_u32(length), vmovn_u32(length)))), 0) *
        static_cast<std::uint32_t>(kByteSums);

    const uint8x16_t bytes = vreinterpretq_u8_u32(word);
    const uint8x16_t high_nibbles = vshrq_n_u8(bytes, 4), low_nibbles = vandq_u8(bytes, vdupq_n_u8(0x0F));
    const uint8x16_t digits01 = vqtbl1q_u8(hex, vzip1q_u8(high_nibbles, low_nibbles));
    const uint8x16_t digits23 = vqtbl1q_u8(hex, vzip2q_u8(high_nibbles, low_nibbles));
    const uint8x16_t lead_bytes = vreinterpretq_u8_u32(lead);
    auto slot = [&lead_bytes](uint8x16_t digits, uint8x16_t which, uint8x16_t lead_k) {
      return vorrq_u8(vqtbl1q_u8(digits, which), vqtbl1q_u8(lead_bytes, lead_k));
    };
    auto* at = reinterpret_cast<std::uint8_t*>(out);
    vst1q_u8(at, slot(digits01, first, lead0));
    vst1q_u8(at + (ends & 0xFF), slot(digits01, second, lead1));
    vst1q_u8(at + ((ends >> 8) & 0xFF), slot(digits23, first, lead2));
    vst1q_u8(at + ((ends >> 16) & 0xFF), slot(digits23, second, lead3));
    out += ends >> 24;
  }
  return escape_json_scalar(units + i, count - i, out);
}
#endif

}  // namespace detail

// Writes the escaped form of `count` units (2 or 4 bytes wide) at `out`, which has room for
// kJsonEscapedUnit<Unit> bytes per unit plus kJsonEscapeSlack; returns the end.
template <class Unit>
char* escape_json(const Unit* units, std::size_t count, char* out, Path path = best_path()) {
  static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4, "escape_json takes 2- or 4-byte units");
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::escape_json_avx2(units, count, out);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::escape_json_neon(units, count, out);
#endif
    default:
      return detail::escape_json_scalar(units, count, out);
  }
}

// ---------------------------------------------------------------------------------------
// Address and token classes: for a block of up to 64 code units, one bit per unit for each
// ASCII class that the block-wise scans of _EMAIL_RE and _TOKENISH_RE look at. All of them
// are ASCII-only: units from U+0080 up are in none (the word characters among them are
// left to the caller, which looks at the few places where they matter).

struct WordMasks {
  std::uint64_t letter;  // A-Z, a-z
  std::uint64_t word;    // A-Z, a-z, 0-9, "_"
  std::uint64_t dot;     // "."
  std::uint64_t domain;  // A-Z, a-z, 0-9, ".", "-"
  std::uint64_t local;   // A-Z, a-z, 0-9, ".", "-", "_", "%", "+"

  friend bool operator==(const WordMasks&, const WordMasks&) = default;
};

namespace detail {

template <class Unit>
WordMasks word_masks_scalar(const Unit* p, std::size_t count) {
  WordMasks m{0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    const bool alnum = letter || (c >= '0' && c <= '9');
    const bool domain = alnum || c == '.' || c == '-';
    m.letter |= letter ? bit : 0;
    m.word |= alnum || c == '_' ? bit : 0;
    m.dot |= c == '.' ? bit : 0;
    m.domain |= domain ? bit : 0;
    m.local |= domain || c == '_' || c == '%' || c == '+' ? bit : 0;
  }
  return m;
}

#if RG_SIMD_X86
// The classes of sixteen units as bytes (from bytes_sse2: units from U+0080 up are 0x80 or
// more, in no class), as all-ones bytes.
struct WordClassBytes {
  __m128i alnum, letter, word, dot, domain, local;
};

inline WordClassBytes word_class_bytes_sse2(__m128i b) {
  auto eq = [&](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
  auto in_range = [](__m128i v, char lo, char count) {
    const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(static_cast<char>(count - 1))), t);
  };
  WordClassBytes r;
  r.letter = in_range(_mm_or_si128(b, _mm_set1_epi8(0x20)), 'a', 26);
  r.alnum = _mm_or_si128(r.letter, in_range(b, '0', 10));
  r.word = _mm_or_si128(r.alnum, eq('_'));
  r.dot = eq('.');
  r.domain = _mm_or_si128(_mm_or_si128(r.alnum, r.dot), eq('-'));
  r.local = _mm_or_si128(_mm_or_si128(r.domain, eq('_')), _mm_or_si128(eq('%'), eq('+')));
  return r;
}

template <class Unit>
[[gnu::always_inline]] inline WordMasks word_masks_sse2(const Unit* p) {
  WordMasks m{0, 0, 0, 0, 0};
  __m128i unused = _mm_setzero_si128();
  for (unsigned k = 0; k < 4; ++k) {
    const WordClassBytes r = word_class_bytes_sse2(bytes_sse2(p + 16 * k, unused));
    auto bits = [&](__m128i v) { return std::uint64_t(unsigned(_mm_movemask_epi8(v))) << (16 * k); };
    m.letter |= bits(r.letter);
    m.word |= bits(r.word);
    m.dot |= bits(r.dot);
    m.domain |= bits(r.domain);
    m.local |= bits(r.local);
  }
  return m;
}

// Units from lo to lo + count - 1 among thirty-two bytes, as all-ones bytes.
[[gnu::target("avx2")]] inline __m256i in_range_avx2(__m256i v, char lo, char count) {
  const __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8(lo));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(static_cast<char>(count - 1))), t);
}

[[gnu::target("avx2")]] inline std::uint64_t bits_avx2(__m256i v, unsigned shift) {
  return std::uint64_t(unsigned(_mm256_movemask_epi8(v))) << shift;
}

// (Lambdas would not take the function's instruction set: helpers and plain code instead.)
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline WordMasks word_masks_avx2(const Unit* p) {
  WordMasks m{0, 0, 0, 0, 0};
  __m256i unused = _mm256_setzero_si256();
  for (unsigned k = 0; k < 2; ++k) {
    const __m256i b = bytes_avx2(p + 32 * k, unused);
    const unsigned shift = 32 * k;
    const __m256i letter = in_range_avx2(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), 'a', 26);
    const __m256i alnum = _mm256_or_si256(letter, in_range_avx2(b, '0', 10));
    const __m256i dot = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('.'));
    const __m256i domain = _mm256_or_si256(_mm256_or_si256(alnum, dot), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('-')));
    const __m256i underscore = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('_'));
    const __m256i other_local =
        _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('%')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('+')));
    m.letter |= bits_avx2(letter, shift);
    m.word |= bits_avx2(_mm256_or_si256(alnum, underscore), shift);
    m.dot |= bits_avx2(dot, shift);
    m.domain |= bits_avx2(domain, shift);
    m.local |= bits_avx2(_mm256_or_si256(_mm256_or_si256(domain, underscore), other_local), shift);
  }
  return m;
}
#endif

#if RG_SIMD_NEON
template <class Unit>
[[gnu::always_inline]] inline WordMasks word_masks_neon(const Unit* p) {
  uint8x16_t alnum[4], letter[4], word[4], dot[4], domain[4], local[4];
  uint32x4_t unused = vdupq_n_u32(0);
  for (unsigned k = 0; k < 4; ++k) {
    const uint8x16_t b = bytes_neon(p + 16 * k, unused);
    auto eq = [&](std::uint8_t c) { return vceqq_u8(b, vdupq_n_u8(c)); };
    auto in_range = [](uint8x16_t v, std::uint8_t lo, std::uint8_t count) {
      return vcleq_u8(vsubq_u8(v, vdupq_n_u8(lo)), vdupq_n_u8(static_cast<std::uint8_t>(count - 1)));
    };
    letter[k] = in_range(vorrq_u8(b, vdupq_n_u8(0x20)), 'a', 26);
    alnum[k] = vorrq_u8(letter[k], in_range(b, '0', 10));
    word[k] = vorrq_u8(alnum[k], eq('_'));
    dot[k] = eq('.');
    domain[k] = vorrq_u8(vorrq_u8(alnum[k], dot[k]), eq('-'));
    local[k] = vorrq_u8(vorrq_u8(domain[k], eq('_')), vorrq_u8(eq('%'), eq('+')));
  }
  WordMasks m{};
  m.letter = bits_neon(letter[0], letter[1], letter[2], letter[3]);
  m.word = bits_neon(word[0], word[1], word[2], word[3]);
  m.dot = bits_neon(dot[0], dot[1], dot[2], dot[3]);
  m.domain = bits_neon(domain[0], domain[1], domain[2], domain[3]);
  m.local = bits_neon(local[0], local[1], local[2], local[3]);
  return m;
}
#endif

template <class Unit>
WordMasks word_masks_scalar_block(const Unit* p) {
  return word_masks_scalar(p, kAnchorBlock);
}

// The masks of every block of units[0, n) by KERNEL, the last one (when short) by TAIL, the
// scalar path; used by the word masks and by the letter-and-dot masks below.
#define RG_SIMD_MASK_BLOCK_LOOP(KERNEL, TAIL)                                        \
  const std::size_t whole = n / kAnchorBlock;                                        \
  for (std::size_t k = 0; k < whole; ++k) out[k] = KERNEL(units + k * kAnchorBlock); \
  if (whole * kAnchorBlock < n) {                                                    \
    out[whole] = TAIL(units + whole * kAnchorBlock, n - whole * kAnchorBlock);       \
  }

template <class Unit>
void word_mask_blocks_scalar(const Unit* units, std::size_t n, WordMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(word_masks_scalar_block, word_masks_scalar)
}

#if RG_SIMD_X86
template <class Unit>
void word_mask_blocks_sse2(const Unit* units, std::size_t n, WordMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(word_masks_sse2, word_masks_scalar)
}

template <class Unit>
[[gnu::target("avx2")]] void word_mask_blocks_avx2(const Unit* units, std::size_t n, WordMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(word_masks_avx2, word_masks_scalar)
}

// One block (the AVX2 kernel cannot be inlined into code built for the baseline).
template <class Unit>
[[gnu::target("avx2")]] WordMasks word_masks_block_avx2(const Unit* p) {
  return word_masks_avx2(p);
}
#endif

#if RG_SIMD_NEON
template <class Unit>
void word_mask_blocks_neon(const Unit* units, std::size_t n, WordMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(word_masks_neon, word_masks_scalar)
}
#endif

}  // namespace detail

// Fills out[0, anchor_block_count(n)) with the address and token classes of units[0, n),
// block by block.
template <class Unit>
void word_mask_blocks(const Unit* units, std::size_t n, WordMasks* out, Path path = best_path()) {
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::word_mask_blocks_avx2(units, n, out);
    case Path::sse2:
      return detail::word_mask_blocks_sse2(units, n, out);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::word_mask_blocks_neon(units, n, out);
#endif
    default:
      return detail::word_mask_blocks_scalar(units, n, out);
  }
}

// The address and token classes of the `count` (at most 64) units at `p`; bits past `count`
// are clear.
template <class Unit>
WordMasks word_masks(const Unit* p, std::size_t count, Path path = best_path()) {
  if (count != kAnchorBlock) return detail::word_masks_scalar(p, count);
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::word_masks_block_avx2(p);
    case Path::sse2:
      return detail::word_masks_sse2(p);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::word_masks_neon(p);
#endif
    default:
      return detail::word_masks_scalar(p, count);
  }
}

// ---------------------------------------------------------------------------------------
// Letters, dots and domain characters: for a block of up to 64 code units, the ASCII letters,
// the "." and the domain characters as WordMasks has them, alone: the e-mail scan looks at the
// domain runs after the "@" and their letters after a dot over long stretches of text, where
// it needs no other class.

struct LetterDotMasks {
  std::uint64_t letter;  // A-Z, a-z
  std::uint64_t dot;     // "."
  std::uint64_t domain;  // A-Z, a-z, 0-9, ".", "-"

  friend bool operator==(const LetterDotMasks&, const LetterDotMasks&) = default;
};

namespace detail {

template <class Unit>
LetterDotMasks letter_dot_masks_scalar(const Unit* p, std::size_t count) {
  LetterDotMasks m{0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    m.letter |= letter ? bit : 0;
    m.dot |= c == '.' ? bit : 0;
    m.domain |= letter || (c >= '0' && c <= '9') || c == '.' || c == '-' ? bit : 0;
  }
  return m;
}

template <class Unit>
LetterDotMasks letter_dot_masks_scalar_block(const Unit* p) {
  return letter_dot_masks_scalar(p, kAnchorBlock);
}

#if RG_SIMD_X86
template <class Unit>
[[gnu::always_inline]] inline LetterDotMasks letter_dot_masks_sse2(const Unit* p) {
  const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), last = _mm_set1_epi8(25);
  const __m128i dot = _mm_set1_epi8('.');
  LetterDotMasks m{0, 0, 0};
  __m128i unused = _mm_setzero_si128();
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i b = bytes_sse2(p + 16 * k, unused);
    const __m128i t = _mm_sub_epi8(_mm_or_si128(b, lower), a);
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(t, last), t);
    const auto shift = 16 * k;
    m.letter |= std::uint64_t(unsigned(_mm_movemask_epi8(letter))) << shift;
    m.dot |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(b, dot)))) << shift;
    // "-", "." and the digits: the range from "-" to "9" but for the "/" in it.
    const __m128i d = _mm_sub_epi8(b, _mm_set1_epi8('-'));
    const __m128i dash_to_nine = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(12)), d);
    const __m128i domain = _mm_or_si128(letter, _mm_andnot_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('/')), dash_to_nine));
    m.domain |= std::uint64_t(unsigned(_mm_movemask_epi8(domain))) << shift;
  }
  return m;
}

template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline LetterDotMasks letter_dot_masks_avx2(const Unit* p) {
  LetterDotMasks m{0, 0, 0};
  __m256i unused = _mm256_setzero_si256();
  for (unsigned k = 0; k < 2; ++k) {
    const __m256i b = bytes_avx2(p + 32 * k, unused);
    const unsigned shift = 32 * k;
    const __m256i letter = in_range_avx2(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), 'a', 26);
    m.letter |= bits_avx2(letter, shift);
    m.dot |= bits_avx2(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('.')), shift);
    // "-", "." and the digits: the range from "-" to "9" but for the "/" in it.
    const __m256i slash = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('/'));
    m.domain |= bits_avx2(_mm256_or_si256(letter, _mm256_andnot_si256(slash, in_range_avx2(b, '-', 13))), shift);
  }
  return m;
}
#endif

#if RG_SIMD_NEON
template <class Unit>
[[gnu::always_inline]] inline LetterDotMasks letter_dot_masks_neon(const Unit* p) {
  uint8x16_t letter[4], dot[4], domain[4];
  uint32x4_t unused = vdupq_n_u32(0);
  for (unsigned k = 0; k < 4; ++k) {
    const uint8x16_t b = bytes_neon(p + 16 * k, unused);
    letter[k] = vcleq_u8(vsubq_u8(vorrq_u8(b, vdupq_n_u8(0x20)), vdupq_n_u8('a')), vdupq_n_u8(25));
    dot[k] = vceqq_u8(b, vdupq_n_u8('.'));
    // "-", "." and the digits: the range from "-" to "9" but for the "/" in it.
    const uint8x16_t dash_to_nine = vcleq_u8(vsubq_u8(b, vdupq_n_u8('-')), vdupq_n_u8(12));
    domain[k] = vorrq_u8(letter[k], vbicq_u8(dash_to_nine, vceqq_u8(b, vdupq_n_u8('/'))));
  }
  return LetterDotMasks{bits_neon(letter[0], letter[1], letter[2], letter[3]),
                        bits_neon(dot[0], dot[1], dot[2], dot[3]),
                        bits_neon(domain[0], domain[1], domain[2], domain[3])};
}
#endif

template <class Unit>
void letter_dot_mask_blocks_scalar(const Unit* units, std::size_t n, LetterDotMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(letter_dot_masks_scalar_block, letter_dot_masks_scalar)
}

#if RG_SIMD_X86
template <class Unit>
void letter_dot_mask_blocks_sse2(const Unit* units, std::size_t n, LetterDotMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(letter_dot_masks_sse2, letter_dot_masks_scalar)
}

template <class Unit>
[[gnu::target("avx2")]] void letter_dot_mask_blocks_avx2(const Unit* units, std::size_t n, LetterDotMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(letter_dot_masks_avx2, letter_dot_masks_scalar)
}
#endif

#if RG_SIMD_NEON
template <class Unit>
void letter_dot_mask_blocks_neon(const Unit* units, std::size_t n, LetterDotMasks* out) {
  RG_SIMD_MASK_BLOCK_LOOP(letter_dot_masks_neon, letter_dot_masks_scalar)
}
#endif

#undef RG_SIMD_MASK_BLOCK_LOOP

}  // namespace detail

// Fills out[0, anchor_block_count(n)) with the letters, dots and domain characters of
// units[0, n), block by block.
template <class Unit>
void letter_dot_mask_blocks(const Unit* units, std::size_t n, LetterDotMasks* out, Path path = best_path()) {
  switch (path) {
#if RG_SIMD_X86
    case Path::avx2:
      return detail::letter_dot_mask_blocks_avx2(units, n, out);
    case Path::sse2:
      return detail::letter_dot_mask_blocks_sse2(units, n, out);
#endif
#if RG_SIMD_NEON
    case Path::neon:
      return detail::letter_dot_mask_blocks_neon(units, n, out);
#endif
    default:
      return detail::letter_dot_mask_blocks_scalar(units, n, out);
  }
}

// ---------------------------------------------------------------------------------------
// JSON string decoding: a run of string text made of \uXXXX escapes (a high and a low
// surrogate escape joined into one code point when units are 4 bytes wide), the two-character
// escapes \" \/ \b \f \n \r \t, and printable ASCII other than the quote and the backslash,
// decoded into code units of 2 or 4 bytes (a lone surrogate escape stays a unit of its own,
// as json.loads keeps it). Decoding stops before anything else: the closing quote, raw UTF-8,
// controls, "\\", a bad escape, a surrogate pair when units are 2 bytes wide; the caller's
// own decoder takes it from there.
// The vector path (AVX-512 with the byte compress and byte permutes, where the processor has
// them) takes the text in blocks of 64 bytes with no branch on the text inside a block: every
// byte's class is one bit of a mask, the characters' starts come from those masks, the starts
// are packed together, and sixteen characters at a time fetch their bytes by permutes and are
// decoded side by side (the hex digits by multiply-adds), so that the words of mixed text and
// their separators cost no mispredicted branch. It stops at the first block that holds
// anything it does not take (so earlier than the scalar path); every path stops between two
// characters. (A version of this for AVX2, with the unit at every byte computed and packed by
// table shuffles, took about 320 instructions a 32-byte block and lost to the scalar decoder.)
// The AVX2 path takes runs instead (see decode_json_runs_avx2), one after the other.

// The path decode_json_blocks takes on this machine: AVX-512 where the processor has its
// byte and bit-manipulation extensions, else AVX2 where it has that, else scalar (no block
// steps).
inline Path json_decode_path() {
#if RG_SIMD_X86 && (defined(__GNUC__) || defined(__clang__))
  static const bool avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f")) &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx512) return Path::avx512;
  if (avx2) return Path::avx2;
#endif
  return Path::scalar;
}

template <class Unit>
struct JsonDecoded {
  const char* text;  // where decoding stopped: the start of a character
  Unit* out;         // the end of the units written
};

// Text past the start that a block step may read, and units of room past the output's end
// that it may write (their values are left undefined).
inline constexpr std::ptrdiff_t kJsonDecodeText = 128;
inline constexpr std::ptrdiff_t kJsonDecodeRoom = 64;

namespace detail {

// The value of each two-character escape by its letter, or 0 (\\ and \u are not taken here).
constexpr std::uint8_t json_simple_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

constexpr int json_hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of the four hex digits at `p`, or -1.
inline std::int32_t json_hex_unit(const char* p) {
  std::int32_t unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = json_hex_digit(static_cast<unsigned char>(p[k]));
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

// One character at a time: what the routine computes.
template <class Unit>
JsonDecoded<Unit> decode_json_string_scalar(const char* p, const char* end, Unit* out, Unit* out_end) {
  while (p < end && out < out_end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      *out++ = static_cast<Unit>(c);
      ++p;
      continue;
    }
    if (c != '\\' || end - p < 2) break;
    if (p[1] != 'u') {
      const std::uint8_t value = json_simple_escape(static_cast<unsigned char>(p[1]));
      if (value == 0) break;
      *out++ = static_cast<Unit>(value);
      p += 2;
      continue;
    }
    if (end - p < 6) break;
    const std::int32_t unit = json_hex_unit(p + 2);
    if (unit < 0) break;
    if ((unit & 0xF800) != 0xD800) {
      *out++ = static_cast<Unit>(unit);
      p += 6;
      continue;
    }
    // A high surrogate escape joins a low one right after it; a lone one stays.
    if (unit < 0xDC00 && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      const std::int32_t low = json_hex_unit(p + 8);
      if ((low & 0xFC00) == 0xDC00) {  // not when not hex (-1)
        if (sizeof(Unit) < 4) break;
        *out++ = static_cast<Unit>(0x10000 + ((static_cast<std::uint32_t>(unit) & 0x3FF) << 10) +
                                   (static_cast<std::uint32_t>(low) & 0x3FF));
        p += 12;
        continue;
      }
    }
    *out++ = static_cast<Unit>(unit);
    p += 6;
  }
  return {p, out};
}

#if RG_SIMD_X86
#define RG_SIMD_AVX512_DECODE "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" vector, which its
// uninitialised-use warnings see once the intrinsics are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The byte classes of 64 bytes of text, one bit per byte.
struct JsonClasses {
  std::uint64_t backslash, u, hex, letter, plain;
  std::uint64_t d, ab89, cdef;  // hex digits: d or D; 8 9 a b A B; c d e f C D E F
};

// The classes come from two table lookups, by the low and by the high half of each byte:
// bit 0 the digits, 1 the letters a-f and A-F, 2-4 the letters of the two-character escapes
// (" /; b f n; r t), 5 the digits 8 9, 6 the letters a b A B, 7 the letters d D.
[[gnu::target(RG_SIMD_AVX512_DECODE), gnu::always_inline]] inline JsonClasses json_classes_avx512(__m512i x) {
  const __m512i by_low =
      _mm512_broadcast_i32x4(_mm_setr_epi8(1, 67, 95, 3, static_cast<char>(147), 3, 11, 1, 33, 33, 0, 0, 0, 0, 8, 4));
  const __m512i by_high = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 0, 4, 33, static_cast<char>(194), 0, static_cast<char>(202), 16, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i classes =
      _mm512_and_si512(_mm512_shuffle_epi8(by_low, _mm512_and_si512(x, nibble)),
                       _mm512_shuffle_epi8(by_high, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble)));
  JsonClasses c{};
  c.backslash = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\\'));
  c.u = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('u'));
  c.hex = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(3));
  c.letter = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x1C));
  c.d = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(static_cast<char>(0x80)));
  c.ab89 = _mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x60));
  c.cdef =
      _mm512_test_epi8_mask(classes, _mm512_set1_epi8(2)) & ~_mm512_test_epi8_mask(classes, _mm512_set1_epi8(0x40));
  c.plain = _mm512_cmpgt_epi8_mask(x, _mm512_set1_epi8(0x1F)) & ~c.backslash &  // 0x20..0x7F
            ~_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('"'));
  return c;
}

// The byte of each 32-bit lane k's character start, from the starts packed in `starts`.
struct JsonIndexTables {
  std::uint8_t spread[64];   // lane k: k, k, k, k
  std::uint8_t digits[64];   // 2 3 4 5 per lane: the escape's digits
  std::uint8_t low[64];      // 8 9 10 11: the digits of the low surrogate escape after it
  std::uint8_t first[64];    // 0 1 0 1: the character's first two bytes
  std::uint8_t iota[64];     // 0 1 2 ... 63
  std::uint8_t letter[128];  // the value of each two-character escape by its letter
  std::uint8_t nibble[64];   // the value of each hex digit by its low six bits (distinct for the 22)
};

constexpr JsonIndexTables make_json_index_tables() {
  JsonIndexTables t{};
  for (unsigned i = 0; i < 64; ++i) {
    t.spread[i] = static_cast<std::uint8_t>(i / 4);
    t.digits[i] = static_cast<std::uint8_t>(2 + i % 4);
    t.low[i] = static_cast<std::uint8_t>(8 + i % 4);
    t.first[i] = static_cast<std::uint8_t>(i % 2);
    t.iota[i] = static_cast<std::uint8_t>(i);
  }
  for (unsigned c = 0; c < 128; ++c) t.letter[c] = json_simple_escape(static_cast<unsigned char>(c));
  for (unsigned c = 0; c < 128; ++c) {
    const int digit = json_hex_digit(static_cast<unsigned char>(c));
    if (digit >= 0) t.nibble[c & 0x3F] = static_cast<std::uint8_t>(digit);
  }
  return t;
}

inline constexpr JsonIndexTables kJsonIndexTables = make_json_index_tables();

[[gnu::target(RG_SIMD_AVX512_DECODE), gnu::always_inline]] inline __m512i json_load64(const void* p) {
  return _mm512_loadu_si512(p);
}

// The values of four hex digits in each 32-bit lane (the first the most significant).
[[gnu::target(RG_SIMD_AVX512_DECODE), gnu::always_inline]] inline __m512i json_hex_avx512(__m512i digits) {
  const __m512i nibbles = _mm512_permutexvar_epi8(digits, json_load64(kJsonIndexTables.nibble));
  return _mm512_madd_epi16(_mm512_maddubs_epi16(nibbles, _mm512_set1_epi16(0x0110)), _mm512_set1_epi32(0x00010100));
}

// The units of characters 16 g .. 16 g + 15 of a block (`data`; their starts packed in
// `starts`, their kinds one bit per character), stored at `o`.
template <class Unit>
[[gnu::target(RG_SIMD_AVX512_DECODE), gnu::always_inline]] inline void json_group_avx512(
    Unit* o, __m512i data, __m512i starts, unsigned g, __mmask16 escape, __mmask16 simple, __mmask16 pair) {
  const JsonIndexTables& t = kJsonIndexTables;
  const __m512i at = _mm512_permutexvar_epi8(
      _mm512_add_epi8(json_load64(t.spread), _mm512_set1_epi8(static_cast<char>(16 * g))), starts);
  const __m512i first = _mm512_permutexvar_epi8(_mm512_add_epi8(at, json_load64(t.first)), data);
  const __m512i unit = json_hex_avx512(_mm512_permutexvar_epi8(_mm512_add_epi8(at, json_load64(t.digits)), data));
  // The plain byte, or the value of a two-character escape's letter (the second byte).
  const __m512i byte = _mm512_set1_epi32(0xFF);
  __m512i v = _mm512_and_si512(first, byte);
  const __m512i letters = _mm512_permutex2var_epi8(json_load64(t.letter), first, json_load64(t.letter + 64));
  v = _mm512_mask_mov_epi32(v, simple, _mm512_and_si512(_mm512_srli_epi32(letters, 8), byte));
  v = _mm512_mask_mov_epi32(v, escape, unit);
  if constexpr (sizeof(Unit) == 4) {
    const __m512i low = json_hex_avx512(_mm512_permutexvar_epi8(_mm512_add_epi8(at, json_load64(t.low)), data));
    // 0x10000 + (high - 0xD800 << 10) + (low - 0xDC00)
    const __m512i joined = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(unit, 10), low),
                                            _mm512_set1_epi32(0x10000 - (0xD800 << 10) - 0xDC00));
    v = _mm512_mask_mov_epi32(v, pair, joined);
    _mm512_storeu_si512(o, v);
  } else {
    (void)pair;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_cvtepi32_epi16(v));
  }
}

// Blocks of 64 bytes, one every 52: the characters starting in the first 52 bytes end within
// the 64 (a surrogate pair takes 12), so that one block's masks and bytes serve all of them.
inline constexpr unsigned kJsonStride = 52;

template <class Unit>
[[gnu::target(RG_SIMD_AVX512_DECODE)]] JsonDecoded<Unit> decode_json_string_avx512(const char* p, const char* end,
                                                                                   Unit* out, Unit* out_end) {
  constexpr std::uint64_t kTaken = (std::uint64_t{1} << kJsonStride) - 1;
  std::uint64_t carry = 0;  // the bytes of the block that the characters of the one before cover
  const __m512i iota = json_load64(kJsonIndexTables.iota);
  while (end - p >= kJsonDecodeText && out_end - out >= kJsonDecodeRoom) {
    const __m512i data = json_load64(p);
    const JsonClasses c = json_classes_avx512(data);
    const std::uint64_t hex_pairs = c.hex & c.hex >> 1, hex_fours = hex_pairs & hex_pairs >> 2;
    const std::uint64_t escape = c.backslash & c.u >> 1 & hex_fours >> 2;  // up to byte 58
    // A high surrogate escape followed by a low one is a pair; a lone one is a unit of its own.
    const std::uint64_t high = escape & c.d >> 2 & c.ab89 >> 3, low = escape & c.d >> 2 & c.cdef >> 3;
    const std::uint64_t simple = c.backslash & c.letter >> 1 & kTaken;
    const std::uint64_t pair = high & escape >> 6 & low >> 6 & kTaken;
    const std::uint64_t taken_escape = escape & kTaken;
    // The bytes that the characters starting in the block cover past their first (escapes
    // are at least six bytes apart and pairs twelve, so the products are the ors of shifts).
    const std::uint64_t covered = carry | taken_escape * 0x3E | simple << 1 | pair * 0xFC0;
    const std::uint64_t starts = ~covered & kTaken;
    std::uint64_t bad = (c.backslash & ~escape & ~simple) | (starts & ~(c.plain | escape | simple));
    if constexpr (sizeof(Unit) == 2) bad |= pair;
    if ((bad & kTaken) != 0) break;

    const __m512i packed = _mm512_maskz_compress_epi8(starts, iota);
    const auto count = static_cast<unsigned>(std::popcount(starts));
    const std::uint64_t escape_k = _pext_u64(taken_escape, starts), simple_k = _pext_u64(simple, starts);
    const std::uint64_t pair_k = _pext_u64(pair, starts);
    for (unsigned g = 0; 16 * g < count; ++g) {
      json_group_avx512(out + 16 * g, data, packed, g, static_cast<__mmask16>(escape_k >> 16 * g),
                        static_cast<__mmask16>(simple_k >> 16 * g), static_cast<__mmask16>(pair_k >> 16 * g));
    }
    out += count;
    carry = covered >> kJsonStride;
    p += kJsonStride;
  }
  _mm256_zeroupper();
  return {p + std::countr_one(carry), out};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#if RG_SIMD_X86
// The AVX2 path decodes runs rather than blocks. Each step takes, in this order, the run of
// \uXXXX escapes at the current position (up to eight, or up to four surrogate pairs when
// units are 4 bytes wide), one two-character escape right after it and the plain ASCII run
// after that (up to fourteen bytes), each of any length down to none, and stores all the
// units whole (the output moves on by the count). Words of escapes between spaces and line
// ends thus take about one step each. Each step waits on the one before for its position
// only, and finds its lengths by shifts of byte masks made ahead for a stretch of text (the
// escapes' "\u", the two-character escapes, the bytes that are not plain; see JsonRunMasks),
// so that the next position is a few scalar operations away from this one. The run's digits
// and surrogates are checked to the side by a branch that the text predicts (taken only by a
// run of more than one kind, bad digits or a lone surrogate, not by words of first-plane
// characters nor, with 4-byte units, of surrogate pairs; with 2-byte units each surrogate
// ends a run and the scalar decoder takes it), and the units are decoded to the side too,
// from the eight 6-byte lanes at the position, both forms of a run (characters or pairs)
// made and one kept by a blend. Decoding stops at the first step that takes nothing.

// Two 16-byte loads as the low and the high lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i json_lanes_avx2(const char* low, const char* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// One bit per 32-bit lane: its top bit.
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned json_lane_bits_avx2(__m256i v) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

// The lookup tables of the AVX2 step, by a byte's low or high half.
struct JsonRunTables {
  // Hex digits: a digit is valid where its two classes share a bit (bit 0 the decimal
  // digits, bits 1 and 3 the letters a-f and A-F); the class by the high half, added to the
  // low half, is the digit's value plus one (1 for 0x3_, 10 for 0x4_ and 0x6_).
  std::uint8_t hex_by_low[16];
  std::uint8_t hex_by_high[16];
  // The letters of the two-character escapes (" / b f n r t): one bit for each high half.
  std::uint8_t letter_by_low[16];
  std::uint8_t letter_by_high[16];
  // The quote and the backslash at their low half (0 elsewhere, which no plain byte equals).
  std::uint8_t quote_or_backslash[16];
};

constexpr JsonRunTables make_json_run_tables() {
  JsonRunTables t{};
  for (unsigned low = 0; low < 16; ++low) {
    t.hex_by_low[low] = static_cast<std::uint8_t>((low <= 9 ? 1 : 0) | (low >= 1 && low <= 6 ? 0x0A : 0));
  }
  t.hex_by_high[3] = 1;
  t.hex_by_high[4] = t.hex_by_high[6] = 0x0A;
  for (const unsigned char c : {'"', '/', 'b', 'f', 'n', 'r', 't'}) {
    const unsigned bit = c < 0x60 ? 1 : c < 0x70 ? 2 : 4;
    t.letter_by_low[c & 0x0F] = static_cast<std::uint8_t>(t.letter_by_low[c & 0x0F] | bit);
    t.letter_by_high[c >> 4] = static_cast<std::uint8_t>(bit);
  }
  t.quote_or_backslash['"' & 0x0F] = '"';
  t.quote_or_backslash['\\' & 0x0F] = '\\';
  return t;
}

inline constexpr JsonRunTables kJsonRunTables = make_json_run_tables();

// The eight escapes' worth of text at `p` (48 bytes), one escape to a 32-bit lane. Whether
// the lanes start with "\u" comes from the byte masks (JsonRunMasks), not from here.
struct JsonEscapes {
  __m256i units;  // the value of each escape's digits
  // The lanes that hold what a run from lane 0 takes if they start with "\u": escapes of
  // characters of their own or, with 4-byte units and a high surrogate in lane 0, high and
  // low surrogate escapes in turn (a run of pairs).
  unsigned checked;
  // 1 for a run of pairs (its units are half its lanes), else 0; read only when lane 0 starts
  // with "\u" (else the run is empty and its value does not matter).
  unsigned pairs;
  __m256i as_pairs;  // all ones for a run of pairs
};

template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline JsonEscapes json_escapes_avx2(const char* p) {
  constexpr char z = static_cast<char>(0x80);  // a byte of 0 from the shuffles
  const JsonRunTables& t = kJsonRunTables;
  // Escapes 0-3 in the low lane and 4-7 in the high one: bytes 0-15 and 8-23 of each four.
  const __m256i x0 = json_lanes_avx2(p, p + 24), x1 = json_lanes_avx2(p + 8, p + 32);
  const __m256i digits =
      _mm256_or_si256(_mm256_shuffle_epi8(x0, _mm256_setr_epi8(2, 3, 4, 5, 8, 9, 10, 11, z, z, z, z, z, z, z, z, 2, 3,
                                                               4, 5, 8, 9, 10, 11, z, z, z, z, z, z, z, z)),
                      _mm256_shuffle_epi8(x1, _mm256_setr_epi8(z, z, z, z, z, z, z, z, 6, 7, 8, 9, 12, 13, 14, 15, z, z,
                                                               z, z, z, z, z, z, 6, 7, 8, 9, 12, 13, 14, 15)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low_half = _mm256_and_si256(digits, nibble);
  const __m256i high_class =
      _mm256_shuffle_epi8(table_avx2(t.hex_by_high), _mm256_and_si256(_mm256_srli_epi16(digits, 4), nibble));
  const __m256i valid = _mm256_and_si256(_mm256_shuffle_epi8(table_avx2(t.hex_by_low), low_half), high_class);
  // Two digits (each its value plus one) to a byte's value in each 16-bit half, then the
  // halves to the unit, less the ones (0x1111).
  const __m256i values = _mm256_add_epi8(low_half, high_class);  // each digit's value plus one
  const __m256i bytes = _mm256_maddubs_epi16(values, _mm256_set1_epi16(0x0110));
  const __m256i units =
      _mm256_sub_epi32(_mm256_madd_epi16(bytes, _mm256_set1_epi32(0x00010100)), _mm256_set1_epi32(0x1111));
  const __m256i zero = _mm256_setzero_si256();
  JsonEscapes e{};
  e.units = units;
  const __m256i valid_digits = _mm256_cmpeq_epi32(_mm256_cmpeq_epi8(valid, zero), zero);
  // Surrogates by their first two digits (D, then 8-B high or C-F low), from the digits'
  // values beside the units rather than from the units, so that the check that the run's
  // branch waits on skips the two multiply-adds.
  const __m256i first_two = _mm256_and_si256(_mm256_sub_epi8(values, _mm256_set1_epi8(1)), _mm256_set1_epi32(0x0CFF));
  const __m256i high = _mm256_cmpeq_epi32(first_two, _mm256_set1_epi32(0x080D));
  const __m256i low = _mm256_cmpeq_epi32(first_two, _mm256_set1_epi32(0x0C0D));
  // A lane that the run takes: valid digits, and not a surrogate or, for a run of pairs, the
  // surrogate of its turn.
  __m256i kind = _mm256_andnot_si256(_mm256_or_si256(high, low), valid_digits);
  if constexpr (sizeof(Unit) == 4) {
    const __m256i in_turn = _mm256_blend_epi32(high, low, 0xAA);
    e.as_pairs = _mm256_broadcastd_epi32(_mm256_castsi256_si128(high));
    e.pairs = json_lane_bits_avx2(e.as_pairs) & 1;
    kind = _mm256_blendv_epi8(kind, _mm256_and_si256(in_turn, valid_digits), e.as_pairs);
  }
  e.checked = json_lane_bits_avx2(kind);
  return e;
}

// The byte masks that place the steps, one bit per byte of text from a start on (bit k of
// byte i for the text's byte 8 i + k), made ahead for a stretch of text with no branch on it:
// each step then finds its run, its two-character escape and its plain run by shifts of
// masks loaded from here, rather than waiting on vector loads, compares and mask moves of
// the bytes at its own position.
struct JsonRunMasks {
  // Step starts that one fill covers, at most and at first (doubled at each fill, so that a
  // short string in a long line does not pay for masks of the text after it).
  static constexpr std::ptrdiff_t kMostStarts = 2048;
  static constexpr std::ptrdiff_t kFirstStarts = 256;
  // The step starts' bits, the 64 bytes a step looks at after the last, and the 8 bytes a
  // mask load reads.
  static constexpr std::size_t kBytes = (kMostStarts + 64) / 8 + 8;
  alignas(32) std::uint8_t not_escape[kBytes];  // not the start of "\u"
  alignas(32) std::uint8_t simple[kBytes];      // a backslash and the letter of a two-character escape
  alignas(32) std::uint8_t stop[kBytes];        // a byte that is not plain
};

// The masks of the text at `from` for `starts` step starts (a multiple of 32, the bytes
// read then end 97 bytes past the last start).
[[gnu::target("avx2"), gnu::noinline]] inline void fill_json_run_masks_avx2(const char* from, std::size_t starts,
                                                                            JsonRunMasks& m) {
  const JsonRunTables& t = kJsonRunTables;
  const __m256i nibble = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
  const __m256i letter_by_low = table_avx2(t.letter_by_low), letter_by_high = table_avx2(t.letter_by_high);
  const __m256i quote_or_backslash = table_avx2(t.quote_or_backslash);
  for (std::size_t at = 0; at < starts + 64; at += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at + 1));
    const __m256i backslash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'));
    const __m256i letters =
        _mm256_and_si256(_mm256_shuffle_epi8(letter_by_low, next),
                         _mm256_shuffle_epi8(letter_by_high, _mm256_and_si256(_mm256_srli_epi16(next, 4), nibble)));
    // Not plain: a quote, a backslash, a control or a byte from 0x80 up (signed bytes: the
    // last two are "less than 0x20").
    const __m256i stop = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x),
                                         _mm256_cmpeq_epi8(x, _mm256_shuffle_epi8(quote_or_backslash, x)));
    const auto not_escape_bits = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(backslash, _mm256_cmpeq_epi8(next, _mm256_set1_epi8('u')))));
    const auto simple_bits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(backslash, _mm256_cmpgt_epi8(letters, zero))));
    const auto stop_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(stop));
    std::memcpy(m.not_escape + at / 8, &not_escape_bits, 4);
    std::memcpy(m.simple + at / 8, &simple_bits, 4);
    std::memcpy(m.stop + at / 8, &stop_bits, 4);
  }
}

// The 57 bits of a mask from the byte `offset` on.
[[gnu::always_inline]] inline std::uint64_t json_mask_at(const std::uint8_t* mask, std::size_t offset) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, mask + offset / 8, 8);
  return bits >> (offset % 8);
}

inline constexpr auto kJsonSimpleEscapes = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = json_simple_escape(static_cast<unsigned char>(c));
  return table;
}();

// The units of the eight escapes at `o`.
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_json_units_avx2(Unit* o, __m256i units) {
  if constexpr (sizeof(Unit) == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), units);
  } else {
    // Units up to 0xFFFF, packed to 16 bits in each lane, then the lanes' halves together.
    const __m256i narrow = _mm256_permute4x64_epi64(_mm256_packus_epi32(units, units), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(narrow));
  }
}

// The code points of the eight escapes taken as four surrogate pairs, in the low four lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i json_pairs_avx2(__m256i units) {
  // Each pair's units as the two 16-bit halves of a lane, joined by a multiply-add into
  // high * 1024 + low; the halves are read as signed (a surrogate is above 0x7FFF), which the
  // constant added makes up for along with the surrogates' offsets. Then the lanes' halves
  // together.
  constexpr int kJoin = 1025 * 0x10000 + 0x10000 - (0xD800 << 10) - 0xDC00;
  const __m256i halves = _mm256_packus_epi32(units, units);
  const __m256i joined =
      _mm256_add_epi32(_mm256_madd_epi16(halves, _mm256_set1_epi32(0x0001'0400)), _mm256_set1_epi32(kJoin));
  return _mm256_permute4x64_epi64(joined, 0x08);
}

// The run's units at `o`: the eight escapes' units, or with 4-byte units and a high surrogate
// in lane 0, four surrogate pairs' code points (both made, and one stored with no branch on
// the kind).
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_json_run_avx2(Unit* o, const JsonEscapes& e) {
  if constexpr (sizeof(Unit) == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_blendv_epi8(e.units, json_pairs_avx2(e.units), e.as_pairs));
  } else {
    store_json_units_avx2(o, e.units);
  }
}

// The lanes set from lane 0 on, of eight (bit 8 set so that the count needs no test for a
// mask of all eight, which would be a branch on the text).
inline unsigned json_lanes_taken(unsigned lanes) { return static_cast<unsigned>(std::countr_zero(~lanes | 0x100u)); }

// Sixteen bytes at `p` as units at `o`.
template <class Unit>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_json_plain_avx2(Unit* o, const char* p) {
  if constexpr (sizeof(Unit) == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8),
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
}

// The steps that start before `starts_end`, from `p` (the masks' bit 0) on while they take
// anything; returns where they stopped.
template <class Unit>
[[gnu::target("avx2"), gnu::noinline]] JsonDecoded<Unit> decode_json_stretch_avx2(const char* p, const char* starts_end,
                                                                                  Unit* out,
                                                                                  const JsonRunMasks& masks) {
  // The plain run's length at most. It starts by byte 50 (after eight lanes of escapes and a
  // two-character escape) and it fits the sixteen units that are stored.
  constexpr unsigned kPlainMost = 14;
  // The lanes' first bytes, of eight lanes of escapes.
  constexpr std::uint64_t kLaneStarts = 0x041041041041;
  // The position as the masks' bit: the steps' chain from one position to the next.
  const char* const base = p;
  const auto starts = static_cast<std::size_t>(starts_end - p);
  std::size_t offset = 0;
  while (offset < starts) {
    p = base + offset;
    const JsonEscapes e = json_escapes_avx2<Unit>(p);
    // The run ends at the first lane that does not start with "\u" (bit 48: after eight).
    const auto at = static_cast<unsigned>(
        std::countr_zero((json_mask_at(masks.not_escape, offset) & kLaneStarts) | std::uint64_t{1} << 48));
    const unsigned lanes = at / 6;
    const unsigned pairs = e.pairs;  // the run's units: its lanes >> pairs
    store_json_run_avx2(out, e);
    // The run's digits and surrogates, checked by a branch that the text predicts: the steps
    // after it need not wait on the digits.
    const unsigned checked = json_lanes_taken(e.checked) & ~pairs;  // whole pairs
    if (lanes > checked) [[unlikely]] {
      // The part before: a step of its own, as the lane after it starts with "\u" (no
      // two-character escape or plain run follows).
      if (checked == 0) break;
      out += checked >> pairs;
      offset += std::size_t{6} * checked;
      continue;
    }
    const unsigned units = lanes >> pairs;
    // A two-character escape right after the run, then the plain run (the mask's bit 56 ends
    // it within the 57 bits loaded).
    const auto simple = static_cast<unsigned>(json_mask_at(masks.simple, offset) >> at) & 1;
    out[units] = kJsonSimpleEscapes[static_cast<unsigned char>(p[at + 1])];
    const unsigned plain_at = at + 2 * simple;
    const std::uint64_t stops = json_mask_at(masks.stop, offset) | std::uint64_t{1} << 56;
    const auto plain = static_cast<unsigned>(std::countr_zero(stops >> plain_at | std::uint64_t{1} << kPlainMost));
    store_json_plain_avx2(out + units + simple, p + plain_at);
    const unsigned taken = plain_at + plain;
    if (taken == 0) break;
    out += units + simple + plain;
    offset += taken;
  }
  p = base + offset;
  return {p, out};
}

template <class Unit>
[[gnu::target("avx2")]] JsonDecoded<Unit> decode_json_runs_avx2(const char* p, const char* end, Unit* out,
                                                                Unit* out_end) {
  JsonRunMasks masks;
  std::ptrdiff_t fill = JsonRunMasks::kFirstStarts;
  while (true) {
    // Step starts with kJsonDecodeText bytes of text after them and kJsonDecodeRoom units of
    // room; a step takes a byte of text at least for each unit, so that the room at the fill
    // bounds the room at each start.
    const std::ptrdiff_t starts = std::min({fill, end - p - kJsonDecodeText + 1, out_end - out - kJsonDecodeRoom + 1});
    if (starts <= 0) break;
    fill_json_run_masks_avx2(p, static_cast<std::size_t>(starts + 31) / 32 * 32, masks);
    const JsonDecoded<Unit> taken = decode_json_stretch_avx2(p, p + starts, out, masks);
    const bool stopped = taken.text < p + starts;
    p = taken.text;
    out = taken.out;
    if (stopped) break;
    fill = std::min(fill * 2, JsonRunMasks::kMostStarts);
  }
  _mm256_zeroupper();
  return {p, out};
}
#endif

}  // namespace detail

// The block steps alone: decodes from `p` (the start of a character of a string's text,
// before `end`) into units at `out`, up to `out_end`, while whole blocks (AVX-512) or runs
// (AVX2) can be taken, and returns where it stopped (at `p` itself on a path without them).
template <class Unit>
JsonDecoded<Unit> decode_json_blocks(const char* p, const char* end, Unit* out, Unit* out_end,
                                     Path path = json_decode_path()) {
  static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4, "decode_json_blocks writes 2- or 4-byte units");
#if RG_SIMD_X86
  if (path == Path::avx512) return detail::decode_json_string_avx512(p, end, out, out_end);
  if (path == Path::avx2) return detail::decode_json_runs_avx2(p, end, out, out_end);
#endif
  (void)path;
  (void)end;
  (void)out_end;
  return {p, out};
}

// Decodes from `p` as far as the scalar path does (the block steps, then one character at a
// time); returns where it stopped.
template <class Unit>
JsonDecoded<Unit> decode_json_string(const char* p, const char* end, Unit* out, Unit* out_end,
                                     Path path = json_decode_path()) {
  const JsonDecoded<Unit> fast = decode_json_blocks(p, end, out, out_end, path);
  return detail::decode_json_string_scalar(fast.text, end, fast.out, out_end);
}

// ---------------------------------------------------------------------------------------
// The first byte in [p, end) below 0x20 or from 0x80 up (`end` when there is none): the stops
// of the store's line scan (line ends, other controls, UTF-8 sequences to check). Meant for
// long runs of printable ASCII, as stores of escaped text are; the AVX2 path takes 64 bytes
// a step.

namespace detail {

inline const unsigned char* find_control_or_non_ascii_scalar(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

#if RG_SIMD_X86
[[gnu::target("avx2")]] inline const unsigned char* find_control_or_non_ascii_avx2(const unsigned char* p,
                                                                                   const unsigned char* end) {
  // Signed bytes: below 0x20 or from 0x80 up is "less than 0x20".
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, a)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, b)));
    if ((low | high) != 0) {
      _mm256_zeroupper();
      return p + std::countr_zero(low | std::uint64_t{high} << 32);
    }
    p += 64;
  }
  _mm256_zeroupper();
  return find_control_or_non_ascii_scalar(p, end);
}
#endif

}  // namespace detail

inline const unsigned char* find_control_or_non_ascii(const unsigned char* p, const unsigned char* end,
                                                      Path path = best_path()) {
#if RG_SIMD_X86
  if (path == Path::avx2) return detail::find_control_or_non_ascii_avx2(p, end);
#endif
  (void)path;
  return detail::find_control_or_non_ascii_scalar(p, end);
}

}  // namespace rg::simd
