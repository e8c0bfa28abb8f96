// Word-at-a-time byte tests (eight bytes per step) for the codec's scanning loops.
#pragma once

#include <cstdint>
#include <cstring>

namespace rg::store::detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight bytes from `p`, in memory order; `p` needs no alignment.
inline std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `limit` (limit <= 0x80).
constexpr std::uint64_t any_byte_below(std::uint64_t word, unsigned limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `byte`.
constexpr std::uint64_t any_byte_equal(std::uint64_t word, unsigned byte) {
  return any_byte_below(word ^ (kOnes * byte), 1);
}

// Nonzero when some byte of `word` is above `limit` (limit <= 0x7F).
constexpr std::uint64_t any_byte_above(std::uint64_t word, unsigned limit) {
  return ((word + kOnes * (0x7F - limit)) | word) & kHighBits;
}

}  // namespace rg::store::detail
