// Every vector path of simd/simd.hpp against its scalar path, on generated code units of each
// width: the anchor masks of the redaction, the search for the end of a path, the class masks
// of the path scan and of the address and token scans, the copies between widths, the JSON
// escapes (and the store's escapes of 1-byte text, on 16-byte blocks or on 64-bit words), the
// decoding of JSON string text, and the store's line scan. Built and run natively,
// and for arm64 under qemu, by scripts/check_vector_code.sh; exits non-zero at the first
// difference.
#include "simd/simd.hpp"
#include "store/json_escape.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using rg::simd::Path;

int failures = 0;

void fail(const char* what, Path path, int width, std::size_t n, std::size_t at) {
  if (++failures <= 20) {
    std::fprintf(stderr, "%s differs: path %d, %d-byte units, length %zu, at %zu\n", what, static_cast<int>(path),
                 width, n, at);
  }
}

std::vector<Path> vector_paths() {
  std::vector<Path> paths;
#if RG_SIMD_X86
  paths.push_back(Path::sse2);
  if (rg::simd::best_path() == Path::avx2) paths.push_back(Path::avx2);
#elif RG_SIMD_NEON
  paths.push_back(Path::neon);
#endif
  return paths;
}

// Code units drawn mostly from the characters the routines look at and the edges of each width.
template <class Unit>
std::vector<Unit> generate(std::mt19937& rng, std::size_t n) {
  static const std::uint32_t interesting[] = {
      '/',     '\\',    '@',    '-',    ' ',    '\t',   '\n',    0x0B,    0x0C,    '\r',     0x1C,    0x1F,    '\'',
      '"',     '<',     '>',    '|',    'a',    'Z',    '0',     0x00,    0x08,    0x21,     0x3B,    0x7E,    0x7F,
      0x80,    0x85,    0xA0,   0xFF,   0x100,  0x12F,  0x1680,  0x2000,  0x2028,  0x202F,   0x3000,  0x4E2D,  0x7FFF,
      0x8000,  0x802F,  0xD800, 0xDC00, 0xFF5C, 0xFFFF, 0x10000, 0x1002F, 0x1F600, 0x10FFFF, ':',     'A',     'z',
      '`',     '{',     '[',    0x167F, 0x1FFF, 0x200A, 0x200B,  0x2029,  0x2030,  0x205F,   0x3001,  0x11680, 0x12000,
      0x12028, 0x13000, '.',    '_',    '%',    '+',    '9',     0x12E,   0x1002E, 0xC1,     0xDA,    0xE1,    0xFA,
      0x40,    0x5B,    0x12D,  0x140,  0x130,  0x139,  0x141,   0x161,   0x802D,  0x1012D,  0x10040, 0x10061};
  const std::uint32_t limit = sizeof(Unit) == 1 ? 0xFF : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;
  std::vector<Unit> units(n);
  const int mode = static_cast<int>(rng() % 3);
  for (auto& unit : units) {
    std::uint32_t c;
    if (mode == 0 || rng() % 4 == 0) {
      c = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
    } else {
      c = rng() % (mode == 1 ? 0x80 : limit + 1);
    }
    unit = static_cast<Unit>(c > limit ? c & limit : c);
  }
  return units;
}

// A stand-in for the host's white space above ASCII.
bool wide_stop(std::uint32_t c) { return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x3000; }

template <class Unit>
void check_anchor_masks(const std::vector<Unit>& units, Path path) {
  const std::size_t n = units.size(), blocks = rg::simd::anchor_block_count(n);
  std::vector<std::uint64_t> want(3 * blocks + 1, 0x5A5A), got(3 * blocks + 1, 0x5A5A);
  std::vector<std::uint32_t> want_or(blocks + 1, 7), got_or(blocks + 1, 7);
  rg::simd::anchor_blocks(units.data(), n, want.data(), want.data() + blocks, want.data() + 2 * blocks, want_or.data(),
                          Path::scalar);
  for (const bool with_or : {true, false}) {
    std::fill(got.begin(), got.end(), 0x5A5A);
    std::fill(got_or.begin(), got_or.end(), 7);
    rg::simd::anchor_blocks(units.data(), n, got.data(), got.data() + blocks, got.data() + 2 * blocks,
                            with_or ? got_or.data() : nullptr, path);
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (got[k] != want[k]) fail("anchor masks", path, sizeof(Unit), n, k % (blocks ? blocks : 1) * 64);
    }
    for (std::size_t k = 0; with_or && k < got_or.size(); ++k) {
      if (got_or[k] != want_or[k]) fail("or of units", path, sizeof(Unit), n, k * 64);
    }
  }
  // The scalar masks themselves, unit by unit.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = units[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const std::size_t k = i / 64;
    if (((want[k] & bit) != 0) != (c == '/' || c == '\\') || ((want[blocks + k] & bit) != 0) != (c == '@') ||
        ((want[2 * blocks + k] & bit) != 0) != (c == '-')) {
      fail("scalar anchor masks", Path::scalar, sizeof(Unit), n, i);
    }
  }
}

// The path classes of the whole blocks from each start, made in one call, against the
// scalar classes of each block on its own.
template <class Unit>
void check_path_mask_blocks(const std::vector<Unit>& units, Path path) {
  using rg::simd::PathMasks;
  const std::size_t n = units.size();
  std::vector<PathMasks> got(n / 64 + 1);
  for (std::size_t at = 0; at + 64 <= n || at == 0; at += 37) {
    const std::size_t blocks = (n - std::min(n, at)) / 64;
    rg::simd::path_mask_blocks(units.data() + at, blocks, got.data(), path);
    for (std::size_t k = 0; k < blocks; ++k) {
      if (got[k] != rg::simd::path_masks(units.data() + at + 64 * k, 64, Path::scalar)) {
        fail("path masks of several blocks", path, sizeof(Unit), n, at + 64 * k);
      }
    }
    if (blocks == 0) break;
  }
}

template <class Unit>
void check_path_masks(const std::vector<Unit>& units, Path path) {
  using rg::simd::PathMasks;
  const std::size_t n = units.size();
  for (std::size_t at = 0; at < n; at += 23) {
    const std::size_t count = std::min<std::size_t>(64, n - at);
    const PathMasks want = rg::simd::path_masks(units.data() + at, count, Path::scalar);
    const PathMasks got = rg::simd::path_masks(units.data() + at, count, path);
    if (got != want) {
      fail("path masks", path, sizeof(Unit), n, at);
    }
    // The scalar masks themselves, unit by unit.
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const std::uint32_t c = i < count ? units[at + i] : 0;
      const bool stop = c < 0x80 ? rg::simd::is_ascii_path_stop(c) : rg::simd::is_wide_space(c);
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (((want.path & bit) != 0) != (i < count && !stop) || ((want.slash & bit) != 0) != (i < count && c == '/') ||
          ((want.backslash & bit) != 0) != (i < count && c == '\\') ||
          ((want.colon & bit) != 0) != (i < count && c == ':') || ((want.letter & bit) != 0) != (i < count && letter)) {
        fail("scalar path masks", Path::scalar, sizeof(Unit), n, at + i);
      }
    }
  }
}

// Every 16-bit value in order; for 4-byte units then again from U+10000 up.
template <class Unit>
std::vector<Unit> every_16_bit_value() {
  std::vector<Unit> units;
  for (std::uint32_t c = 0; c < 0x10000; ++c) units.push_back(static_cast<Unit>(c));
  if constexpr (sizeof(Unit) == 4) {
    for (std::uint32_t c = 0; c < 0x10000; ++c) units.push_back(0x10000 + c);
  }
  return units;
}

// The path classes of every 16-bit value, in order and in blocks of values shuffled: the
// white space above ASCII is looked up by the nibbles of both bytes, so every pairing of them
// is tried. The 4-byte units repeat them from U+10000 up too, where nothing is white space.
template <class Unit>
void check_path_masks_of_every_16_bit_value(std::mt19937& rng, const std::vector<Path>& paths) {
  const std::vector<Unit> units = every_16_bit_value<Unit>();
  std::vector<Unit> shuffled = units;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const Path path : paths) {
    check_path_masks(units, path);
    check_path_mask_blocks(units, path);
    check_path_mask_blocks(shuffled, path);
  }
}

template <class Unit>
void check_word_masks(const std::vector<Unit>& units, Path path) {
  using rg::simd::WordMasks;
  const std::size_t n = units.size();
  for (std::size_t at = 0; at < n; at += 23) {
    const std::size_t count = std::min<std::size_t>(64, n - at);
    const WordMasks want = rg::simd::word_masks(units.data() + at, count, Path::scalar);
    const WordMasks got = rg::simd::word_masks(units.data() + at, count, path);
    if (got != want) {
      fail("word masks", path, sizeof(Unit), n, at);
    }
    // The scalar masks themselves, unit by unit.
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const std::uint32_t c = i < count ? units[at + i] : 0;
      const bool in = i < count;
      const bool letter = in && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
      const bool alnum = letter || (in && c >= '0' && c <= '9');
      const bool domain = alnum || (in && (c == '.' || c == '-'));
      const bool local = domain || (in && (c == '_' || c == '%' || c == '+'));
      if (((want.letter & bit) != 0) != letter || ((want.word & bit) != 0) != (alnum || (in && c == '_')) ||
          ((want.dot & bit) != 0) != (in && c == '.') || ((want.domain & bit) != 0) != domain ||
          ((want.local & bit) != 0) != local) {
        fail("scalar word masks", Path::scalar, sizeof(Unit), n, at + i);
      }
    }
  }
  // All blocks at once.
  const std::size_t blocks = rg::simd::anchor_block_count(n);
  std::vector<WordMasks> all(blocks + 1, WordMasks{1, 2, 3, 4, 5});
  rg::simd::word_mask_blocks(units.data(), n, all.data(), path);
  for (std::size_t k = 0; k <= blocks; ++k) {
    const WordMasks want =
        k < blocks ? rg::simd::word_masks(units.data() + 64 * k, std::min<std::size_t>(64, n - 64 * k), Path::scalar)
                   : WordMasks{1, 2, 3, 4, 5};  // left as it was
    const WordMasks& got = all[k];
    if (got != want) {
      fail("word mask blocks", path, sizeof(Unit), n, 64 * k);
    }
  }
}

// The letters, dots and domain characters of every block: those of the scalar word masks.
template <class Unit>
void check_letter_dot_mask_blocks(const std::vector<Unit>& units, Path path) {
  using rg::simd::LetterDotMasks;
  const std::size_t n = units.size();
  const std::size_t blocks = rg::simd::anchor_block_count(n);
  std::vector<LetterDotMasks> all(blocks + 1, LetterDotMasks{1, 2, 3});
  rg::simd::letter_dot_mask_blocks(units.data(), n, all.data(), path);
  for (std::size_t k = 0; k <= blocks; ++k) {
    LetterDotMasks want{1, 2, 3};  // past the blocks: left as it was
    if (k < blocks) {
      const auto word =
          rg::simd::word_masks(units.data() + 64 * k, std::min<std::size_t>(64, n - 64 * k), Path::scalar);
      want = LetterDotMasks{word.letter, word.dot, word.domain};
    }
    if (all[k] != want) {
      fail("letter, dot and domain mask blocks", path, sizeof(Unit), n, 64 * k);
    }
  }
}

template <class Unit>
void check_path_stop(const std::vector<Unit>& units, Path path, std::mt19937& rng) {
  const std::size_t n = units.size();
  for (int trial = 0; trial < 8; ++trial) {
    const std::size_t from = n == 0 ? 0 : rng() % (n + 1);
    const std::size_t want = rg::simd::find_path_stop(units.data(), from, n, wide_stop, Path::scalar);
    const std::size_t got = rg::simd::find_path_stop(units.data(), from, n, wide_stop, path);
    if (got != want) fail("path stop", path, sizeof(Unit), n, from);
    for (std::size_t i = from; i < want; ++i) {
      const std::uint32_t c = units[i];
      if (c < 0x80 ? rg::simd::is_ascii_path_stop(c) : wide_stop(c)) fail("scalar path stop", path, sizeof(Unit), n, i);
    }
  }
}

template <class From, class To>
void check_copy(std::vector<From> units, Path path) {
  const std::uint32_t limit = sizeof(To) == 1 ? 0xFF : sizeof(To) == 2 ? 0xFFFF : 0x10FFFF;
  for (auto& unit : units) unit = static_cast<From>(unit & limit);
  std::vector<To> want(units.size() + 1, 9), got(units.size() + 1, 9);
  rg::simd::convert_copy(units.data(), units.size(), want.data(), Path::scalar);
  rg::simd::convert_copy(units.data(), units.size(), got.data(), path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i] || (i < units.size() && want[i] != units[i]))
      fail("copy", path, sizeof(From), units.size(), i);
  }
}

// The JSON escapes of each path against the scalar path, with the output buffer filled with
// a marker first, so that a path that writes short or stops at another end is seen.
template <class Unit>
void check_json_escapes(const std::vector<Unit>& units, Path path) {
  if constexpr (sizeof(Unit) > 1) {
    const std::size_t n = units.size();
    const std::size_t room = n * rg::simd::kJsonEscapedUnit<Unit> + rg::simd::kJsonEscapeSlack;
    std::vector<char> want(room, '#'), got(room, '#');
    const std::size_t want_size =
        static_cast<std::size_t>(rg::simd::escape_json(units.data(), n, want.data(), Path::scalar) - want.data());
    const std::size_t got_size =
        static_cast<std::size_t>(rg::simd::escape_json(units.data(), n, got.data(), path) - got.data());
    if (got_size != want_size) fail("JSON escape length", path, sizeof(Unit), n, got_size);
    for (std::size_t i = 0; i < want_size && i < got_size; ++i) {
      if (got[i] != want[i]) {
        fail("JSON escapes", path, sizeof(Unit), n, i);
        break;
      }
    }
  }
}

// The JSON escapes of every 16-bit value, in order and shuffled: the vector paths find the
// two-character escapes by a hash of the unit, and every unit is tried with it. The 4-byte
// units repeat them from U+10000 up, each a surrogate pair.
template <class Unit>
void check_json_escapes_of_every_16_bit_value(std::mt19937& rng, const std::vector<Path>& paths) {
  const std::vector<Unit> units = every_16_bit_value<Unit>();
  std::vector<Unit> shuffled = units;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const Path path : paths) {
    check_json_escapes(units, path);
    check_json_escapes(shuffled, path);
  }
}

// The store's escapes of 1-byte text (a chunk, a block or a unit at a time) against the
// scalar JSON escapes, with a marker past the room it is given, which it must not write.
void check_byte_escapes(std::mt19937& rng) {
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::uint8_t> units = generate<std::uint8_t>(rng, rng() % 700);
    const std::size_t n = units.size();
    const std::size_t room = n * rg::store::detail::kMaxEscapedUnit<std::uint8_t> + rg::store::detail::kEscapeSlack;
    std::vector<char> want(room, '#'), got(room + 64, '#');
    const auto want_size =
        static_cast<std::size_t>(rg::simd::detail::escape_json_scalar(units.data(), n, want.data()) - want.data());
    const auto got_size =
        static_cast<std::size_t>(rg::store::detail::escape_units(units.data(), n, got.data()) - got.data());
    if (got_size != want_size || !std::equal(want.begin(), want.begin() + want_size, got.begin())) {
      fail("store escapes of 1-byte text", Path::scalar, 1, n, got_size);
    }
    if (std::any_of(got.begin() + room, got.end(), [](char c) { return c != '#'; })) {
      fail("store escapes past their room", Path::scalar, 1, n, room);
    }
  }
}

// The scalar JSON escapes themselves, on a table of cases.
void check_scalar_json_escapes() {
  struct Case {
    std::uint32_t unit;
    const char* escaped;
  };
  static const Case cases[] = {
      {'a', "a"},
      {' ', " "},
      {'~', "~"},
      {'/', "/"},
      {'"', "\\\""},
      {'\\', "\\\\"},
      {'\b', "\\b"},
      {'\f', "\\f"},
      {'\n', "\\n"},
      {'\r', "\\r"},
      {'\t', "\\t"},
      {0x00, "\\u0000"},
      {0x0B, "\\u000b"},
      {0x0E, "\\u000e"},
      {0x1F, "\\u001f"},
      {0x7F, "\\u007f"},
      {0x80, "\\u0080"},
      {0xE9, "\\u00e9"},
      {0x20AC, "\\u20ac"},
      {0xD800, "\\ud800"},
      {0xDFFF, "\\udfff"},
      {0xFFFF, "\\uffff"},
      {0x10000, "\\ud800\\udc00"},
      {0x1F600, "\\ud83d\\ude00"},
      {0x10FFFF, "\\udbff\\udfff"},
  };
  for (const Case& c : cases) {
    char out[32] = {};
    const std::uint32_t unit[1] = {c.unit};
    char* end = rg::simd::escape_json(unit, 1, out, Path::scalar);
    if (std::string(out, static_cast<std::size_t>(end - out)) != c.escaped)
      fail("scalar JSON escape", Path::scalar, 4, 1, c.unit);
  }
}

// The rare pieces of JSON string text: the quote, raw UTF-8, a lone or reversed surrogate, a
// bad hex digit, "\\", cut escapes; and bytes next to the hex digits' ranges, units next to
// the surrogates'.
const char* const kJsonRare[] = {"\"",      "\xc3\xa9",     "\\ud800", "\\udc00", "\\udc00\\ud800", "\\ud83dx",
                                 "\\u12g4", "\\\\",         "\\x",     "\x01",    "\\ud83d\\u00e9", "\\uDBFF\\uDFFF",
                                 "\\u",     "\\ud83d\\ude0"};
const char* const kJsonEdges[] = {"\\u0/4f", "\\u0:4f", "\\u0@4F",        "\\u0G4f",
                                  "\\u0`4f", "\\u0g4f", "\\uD7FF\\uE000", "\\udbff\\udc00"};
const char* const kJsonSimple[] = {"\\n", "\\t", "\\\"", "\\/", "\\b", "\\f", "\\r"};

std::string json_rare_piece(std::mt19937& rng) {
  return rng() % 4 == 0 ? kJsonEdges[rng() % (sizeof kJsonEdges / sizeof kJsonEdges[0])]
                        : kJsonRare[rng() % (sizeof kJsonRare / sizeof kJsonRare[0])];
}

// A \uXXXX escape of `unit`, in small or capital hex digits.
std::string json_unit_escape(std::mt19937& rng, std::uint32_t unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, rng() % 2 ? "\\u%04x" : "\\u%04X", unit);
  return buffer;
}

// The escapes of a character beyond the first plane: a surrogate pair.
std::string json_pair_escape(std::mt19937& rng) {
  const std::uint32_t c = 0x10000 + rng() % 0x100000;
  return json_unit_escape(rng, 0xD800 + ((c - 0x10000) >> 10)) + json_unit_escape(rng, 0xDC00 + (c & 0x3FF));
}

// A \uXXXX escape of a character of the first plane (not a surrogate).
std::string json_single_escape(std::mt19937& rng) {
  std::uint32_t c = rng() % 3 == 0 ? rng() % 0x100 : rng() % 0x10000;
  if ((c & 0xF800) == 0xD800) c ^= 0x8000;
  return json_unit_escape(rng, c);
}

// JSON string text made of the pieces the decoder tells apart, with the rare ones mixed in at
// a rate that leaves long runs of the common ones, so that the block steps are taken and stop
// at every offset within a block.
std::string generate_json_text(std::mt19937& rng, std::size_t pieces) {
  const unsigned rare_rate = 20 + rng() % 400;
  std::string text;
  for (std::size_t k = 0; k < pieces; ++k) {
    const unsigned kind = rng() % 16;
    if (rng() % rare_rate == 0) {
      text += json_rare_piece(rng);
    } else if (kind < 3) {
      text += static_cast<char>(0x20 + rng() % 0x60 == '"' ? 'a' : 0x20 + rng() % 0x5F);
      if (text.back() == '"' || text.back() == '\\') text.back() = 'q';
    } else if (kind < 4) {
      text += kJsonSimple[rng() % (sizeof kJsonSimple / sizeof kJsonSimple[0])];
    } else if (kind < 6) {
      text += json_pair_escape(rng);
    } else {
      text += json_single_escape(rng);
    }
  }
  return text;
}

// JSON string text of surrogate escapes in any order (pairs, and lone high and low surrogates
// next to them), now and then broken by an escape of a first-plane character or an ASCII
// letter: runs of every order of the kinds over a block step's eight lanes.
std::string generate_json_surrogates(std::mt19937& rng, std::size_t pieces) {
  std::string text;
  for (std::size_t k = 0; k < pieces; ++k) {
    const unsigned kind = rng() % 8;
    if (kind < 2) {
      text += json_pair_escape(rng);
    } else if (kind < 4) {
      text += json_unit_escape(rng, 0xD800 + rng() % 0x400);
    } else if (kind < 6) {
      text += json_unit_escape(rng, 0xDC00 + rng() % 0x400);
    } else if (kind < 7) {
      text += json_single_escape(rng);
    } else {
      text += static_cast<char>('a' + rng() % 26);
    }
  }
  return text;
}

// JSON string text shaped as escaped prose: words of 1 to 10 escapes of one kind (first-plane
// characters or surrogate pairs) or of ASCII letters, between separators of one or two plain
// bytes or two-character escapes, with the rare pieces now and then; so that escape runs of
// every length meet every separator at every offset.
std::string generate_json_words(std::mt19937& rng, std::size_t words) {
  static const char* const separators[] = {" ", "\\n", "  ", "\\t", ", ", "\\n ", " \\r\\n", "-", "\\\"", "\\/"};
  const unsigned rare_rate = 10 + rng() % 200;
  std::string text;
  for (std::size_t k = 0; k < words; ++k) {
    const unsigned kind = rng() % 8, length = 1 + rng() % 10;
    for (unsigned i = 0; i < length; ++i) {
      if (kind == 0) {
        text += static_cast<char>('a' + rng() % 26);
      } else if (kind < 3) {
        text += json_pair_escape(rng);
      } else {
        text += json_single_escape(rng);
      }
    }
    if (rng() % rare_rate == 0) text += json_rare_piece(rng);
    text += separators[rng() % (sizeof separators / sizeof separators[0])];
  }
  return text;
}

// Whether every unit from `from` to the end of `units` still holds the marker: nothing was
// written past the end of the room a decoder was given.
template <class Unit>
bool marker_kept(const std::vector<Unit>& units, const Unit* from) {
  return std::all_of(from, units.data() + units.size(), [](Unit u) { return u == Unit{0x5A5A}; });
}

// The decoding of each path against the scalar path (the same stop and the same units, and
// nothing written past the room's end: the buffers go on beyond it, filled with a marker),
// and the block steps alone stopping at a character's start no later than the scalar path
// (also with less room than the text needs), from each of the first 64 starts.
template <class Unit>
void check_json_decode(const std::string& text, Path path) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (std::size_t from = 0; from < text.size() && from < 64; ++from) {
    const std::size_t room = text.size() + static_cast<std::size_t>(rg::simd::kJsonDecodeRoom);
    std::vector<Unit> want(room, 0x5A5A), got(room, 0x5A5A), blocks(room, 0x5A5A);
    Unit* const want_end = want.data() + text.size();
    const auto w = rg::simd::decode_json_string(begin + from, end, want.data(), want_end, Path::scalar);
    const auto g = rg::simd::decode_json_string(begin + from, end, got.data(), got.data() + text.size(), path);
    const std::size_t n = static_cast<std::size_t>(w.out - want.data());
    if (!marker_kept(got, got.data() + text.size())) {
      fail("JSON decode past its room", path, sizeof(Unit), text.size(), from);
      continue;
    }
    if (g.text != w.text || g.out - got.data() != w.out - want.data()) {
      fail("JSON decode stop", path, sizeof(Unit), text.size(), static_cast<std::size_t>(g.text - begin));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (got[i] != want[i]) {
        fail("JSON decode", path, sizeof(Unit), text.size(), i);
        break;
      }
    }
    const auto b = rg::simd::decode_json_blocks(begin + from, end, blocks.data(), blocks.data() + text.size(), path);
    // Decoding again from the block steps' stop must give the rest of the same units.
    const auto rest = rg::simd::decode_json_string(b.text, end, b.out, blocks.data() + text.size(), Path::scalar);
    if (b.text > w.text || !marker_kept(blocks, blocks.data() + text.size()) || rest.text != w.text ||
        rest.out - blocks.data() != w.out - want.data() || !std::equal(want.data(), want.data() + n, blocks.data())) {
      fail("JSON block steps", path, sizeof(Unit), text.size(), static_cast<std::size_t>(b.text - begin));
    }
    // With room for half the units: the block steps stop for room as well.
    const auto cut = rg::simd::decode_json_string(begin + from, end, want.data(), want.data() + n / 2, Path::scalar);
    std::fill(blocks.begin(), blocks.end(), Unit{0x5A5A});
    Unit* const blocks_end = blocks.data() + n / 2;
    const auto short_b = rg::simd::decode_json_blocks(begin + from, end, blocks.data(), blocks_end, path);
    const auto short_rest = rg::simd::decode_json_string(short_b.text, end, short_b.out, blocks_end, Path::scalar);
    if (short_b.out > blocks_end || !marker_kept(blocks, blocks_end) || short_rest.text != cut.text ||
        short_rest.out - blocks.data() != cut.out - want.data() || !std::equal(want.data(), cut.out, blocks.data())) {
      fail("JSON block steps with less room", path, sizeof(Unit), text.size(),
           static_cast<std::size_t>(short_b.text - begin));
    }
  }
}

// The scalar decoding itself, on a table of cases.
void check_scalar_json_decode() {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> units;  // as 4-byte units
    std::size_t stop;                  // bytes taken
    bool narrow_stops_earlier;         // 2-byte units stop before a pair
  };
  const Case cases[] = {
      {"ab\\n\\u00e9\\u20AC", {'a', 'b', '\n', 0xE9, 0x20AC}, 16, false},
      {"\\ud83d\\ude00x", {0x1F600, 'x'}, 13, true},
      {"\\uD83D\\uDE00", {0x1F600}, 12, true},
      {"a\\ud800b", {'a', 0xD800, 'b'}, 8, false},
      {"\\udc00\\ud800", {0xDC00, 0xD800}, 12, false},
      {"\\ud83d\\u0041\\udbff", {0xD83D, 'A', 0xDBFF}, 18, false},
      {"\\ud83d\\ud83d\\ude00", {0xD83D, 0x1F600}, 18, true},
      {"\\ud83d\\uZZ00", {0xD83D}, 6, false},
      {"\\u12g4", {}, 0, false},
      {"\\u12", {}, 0, false},
      {"x\\\\", {'x'}, 1, false},
      {"\\/\\\"\\b\\f\\r\\t", {'/', '"', '\b', '\f', '\r', '\t'}, 12, false},
      {"ok\"tail", {'o', 'k'}, 2, false},
      {"\x7f\xc3\xa9", {0x7F}, 1, false},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::vector<std::uint32_t> out(text.size() + 1);
    const auto r = rg::simd::decode_json_string(text.data(), text.data() + text.size(), out.data(),
                                                out.data() + out.size(), Path::scalar);
    out.resize(static_cast<std::size_t>(r.out - out.data()));
    if (out != c.units || static_cast<std::size_t>(r.text - text.data()) != c.stop)
      fail("scalar JSON decode", Path::scalar, 4, text.size(), static_cast<std::size_t>(r.text - text.data()));
    std::vector<std::uint16_t> narrow(text.size() + 1);
    const auto n = rg::simd::decode_json_string(text.data(), text.data() + text.size(), narrow.data(),
                                                narrow.data() + narrow.size(), Path::scalar);
    if ((static_cast<std::size_t>(n.text - text.data()) < c.stop) != c.narrow_stops_earlier)
      fail("scalar JSON decode, 2-byte units", Path::scalar, 2, text.size(),
           static_cast<std::size_t>(n.text - text.data()));
  }
}

template <class Unit>
void check_width(std::mt19937& rng, const std::vector<Path>& paths) {
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = round < 200 ? static_cast<std::size_t>(round) : rng() % 3000;
    const std::vector<Unit> units = generate<Unit>(rng, n);
    for (const Path path : paths) {
      check_anchor_masks(units, path);
      check_path_stop(units, path, rng);
      check_path_masks(units, path);
      check_path_mask_blocks(units, path);
      check_word_masks(units, path);
      check_letter_dot_mask_blocks(units, path);
      check_copy<Unit, std::uint8_t>(units, path);
      check_copy<Unit, std::uint16_t>(units, path);
      check_copy<Unit, std::uint32_t>(units, path);
      check_json_escapes(units, path);
    }
  }
}

// The store's line scan: printable ASCII with a stop (a control or a byte from 0x80 up) at
// every offset of the first blocks, or none, from every start in a block.
void check_line_scan(std::mt19937& rng, const std::vector<Path>& paths) {
  static const unsigned char stops[] = {0x00, 0x0A, 0x0D, 0x1F, 0x80, 0xC3, 0xFF};
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = round < 300 ? static_cast<std::size_t>(round) : rng() % 5000;
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(0x20 + rng() % 0x60);
    if (n > 0 && rng() % 4 != 0) bytes[rng() % n] = stops[rng() % sizeof stops];
    if (n > 0 && rng() % 4 == 0) bytes[n - 1] = stops[rng() % sizeof stops];
    for (std::size_t from = 0; from <= n && from < 70; from += 1 + from / 16) {
      const unsigned char* const want =
          rg::simd::find_control_or_non_ascii(bytes.data() + from, bytes.data() + n, Path::scalar);
      std::size_t expected = from;
      while (expected < n && bytes[expected] >= 0x20 && bytes[expected] < 0x80) ++expected;
      if (want != bytes.data() + expected) fail("scalar line scan", Path::scalar, 1, n, from);
      for (const Path path : paths) {
        if (rg::simd::find_control_or_non_ascii(bytes.data() + from, bytes.data() + n, path) != want)
          fail("line scan", path, 1, n, from);
      }
    }
  }
}

void check_json_decoding(std::mt19937& rng, std::vector<Path> paths) {
  // The machine's own decoding path too, where it is not among them already (AVX2 is).
  const Path own = rg::simd::json_decode_path();
  if (own != Path::scalar && std::find(paths.begin(), paths.end(), own) == paths.end()) paths.push_back(own);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = generate_json_text(rng, round < 300 ? static_cast<std::size_t>(round) : rng() % 2000);
    const std::string words = generate_json_words(rng, round < 300 ? static_cast<std::size_t>(round) / 4 : rng() % 300);
    const std::string surrogates =
        generate_json_surrogates(rng, round < 300 ? static_cast<std::size_t>(round) : rng() % 400);
    for (const Path path : paths) {
      check_json_decode<std::uint16_t>(text, path);
      check_json_decode<std::uint32_t>(text, path);
      check_json_decode<std::uint16_t>(words, path);
      check_json_decode<std::uint32_t>(words, path);
      check_json_decode<std::uint16_t>(surrogates, path);
      check_json_decode<std::uint32_t>(surrogates, path);
    }
  }
}

}  // namespace

int main() {
  std::mt19937 rng(20240611);
  const std::vector<Path> paths = vector_paths();
  std::printf("vector paths checked against the scalar path:");
  for (const Path path : paths) std::printf(" %s", path == Path::sse2 ? "sse2" : path == Path::avx2 ? "avx2" : "neon");
  if (rg::simd::json_decode_path() == Path::avx512) std::printf(" (and avx512 for JSON decoding)");
  std::printf("%s\n", paths.empty() ? " none on this machine (scalar only)" : "");
  check_scalar_json_escapes();
  check_byte_escapes(rng);
  check_scalar_json_decode();
  check_json_decoding(rng, paths);
  check_line_scan(rng, paths);
  check_width<std::uint8_t>(rng, paths);
  check_width<std::uint16_t>(rng, paths);
  check_width<std::uint32_t>(rng, paths);
  check_path_masks_of_every_16_bit_value<std::uint16_t>(rng, paths);
  check_path_masks_of_every_16_bit_value<std::uint32_t>(rng, paths);
  check_json_escapes_of_every_16_bit_value<std::uint16_t>(rng, paths);
  check_json_escapes_of_every_16_bit_value<std::uint32_t>(rng, paths);
  if (failures != 0) {
    std::fprintf(stderr, "%d differences\n", failures);
    return 1;
  }
  std::printf("no differences\n");
  return 0;
}
