// Every vector path of simd/simd.hpp against its scalar path, on generated code units of each
// width: the anchor masks of the redaction, the search for the end of a path, the class masks
// of the path scan and of the address and token scans, the copies between widths, and the JSON escapes. Built and run
// natively, and for arm64 under qemu, by scripts/check_vector_code.sh; exits non-zero at the first difference.
#include "simd/simd.hpp"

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
      '/',      '\\',    '@',    '-',     ' ',     '\t',    '\n',    0x0B,   0x0C,   '\r',    0x1C,    0x1F,
      '\'',     '"',     '<',    '>',     '|',     'a',     'Z',     '0',    0x00,   0x08,    0x21,    0x3B,
      0x7E,     0x7F,    0x80,   0x85,    0xA0,    0xFF,    0x100,   0x12F,  0x1680, 0x2000,  0x2028,  0x202F,
      0x3000,   0x4E2D,  0x7FFF, 0x8000,  0x802F,  0xD800,  0xDC00,  0xFF5C, 0xFFFF, 0x10000, 0x1002F, 0x1F600,
      0x10FFFF, ':',     'A',    'z',     '`',     '{',     '[',     0x167F, 0x1FFF, 0x200A,  0x200B,  0x2029,
      0x2030,   0x205F,  0x3001, 0x11680, 0x12000, 0x12028, 0x13000, '.',    '_',    '%',     '+',     '9',
      0x12E,    0x1002E, 0xC1,   0xDA,    0xE1,    0xFA,    0x40,    0x5B};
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

template <class Unit>
void check_path_masks(const std::vector<Unit>& units, Path path) {
  using rg::simd::PathMasks;
  const std::size_t n = units.size();
  for (std::size_t at = 0; at < n; at += 23) {
    const std::size_t count = std::min<std::size_t>(64, n - at);
    const PathMasks want = rg::simd::path_masks(units.data() + at, count, Path::scalar);
    const PathMasks got = rg::simd::path_masks(units.data() + at, count, path);
    if (got.path != want.path || got.slash != want.slash || got.backslash != want.backslash ||
        got.colon != want.colon || got.letter != want.letter) {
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

template <class Unit>
void check_word_masks(const std::vector<Unit>& units, Path path) {
  using rg::simd::WordMasks;
  const std::size_t n = units.size();
  for (std::size_t at = 0; at < n; at += 23) {
    const std::size_t count = std::min<std::size_t>(64, n - at);
    const WordMasks want = rg::simd::word_masks(units.data() + at, count, Path::scalar);
    const WordMasks got = rg::simd::word_masks(units.data() + at, count, path);
    if (got.alnum != want.alnum || got.letter != want.letter || got.word != want.word || got.dot != want.dot ||
        got.domain != want.domain || got.local != want.local) {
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
      if (((want.alnum & bit) != 0) != alnum || ((want.letter & bit) != 0) != letter ||
          ((want.word & bit) != 0) != (alnum || (in && c == '_')) || ((want.dot & bit) != 0) != (in && c == '.') ||
          ((want.domain & bit) != 0) != domain || ((want.local & bit) != 0) != local) {
        fail("scalar word masks", Path::scalar, sizeof(Unit), n, at + i);
      }
    }
  }
  // All blocks at once.
  const std::size_t blocks = rg::simd::anchor_block_count(n);
  std::vector<WordMasks> all(blocks + 1, WordMasks{1, 2, 3, 4, 5, 6});
  rg::simd::word_mask_blocks(units.data(), n, all.data(), path);
  for (std::size_t k = 0; k <= blocks; ++k) {
    const WordMasks want =
        k < blocks ? rg::simd::word_masks(units.data() + 64 * k, std::min<std::size_t>(64, n - 64 * k), Path::scalar)
                   : WordMasks{1, 2, 3, 4, 5, 6};  // left as it was
    const WordMasks& got = all[k];
    if (got.alnum != want.alnum || got.letter != want.letter || got.word != want.word || got.dot != want.dot ||
        got.domain != want.domain || got.local != want.local) {
      fail("word mask blocks", path, sizeof(Unit), n, 64 * k);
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

template <class Unit>
void check_width(std::mt19937& rng, const std::vector<Path>& paths) {
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = round < 200 ? static_cast<std::size_t>(round) : rng() % 3000;
    const std::vector<Unit> units = generate<Unit>(rng, n);
    for (const Path path : paths) {
      check_anchor_masks(units, path);
      check_path_stop(units, path, rng);
      check_path_masks(units, path);
      check_word_masks(units, path);
      check_copy<Unit, std::uint8_t>(units, path);
      check_copy<Unit, std::uint16_t>(units, path);
      check_copy<Unit, std::uint32_t>(units, path);
      check_json_escapes(units, path);
    }
  }
}

}  // namespace

int main() {
  std::mt19937 rng(20240611);
  const std::vector<Path> paths = vector_paths();
  std::printf("vector paths checked against the scalar path:");
  for (const Path path : paths) std::printf(" %s", path == Path::sse2 ? "sse2" : path == Path::avx2 ? "avx2" : "neon");
  std::printf("%s\n", paths.empty() ? " none on this machine (scalar only)" : "");
  check_scalar_json_escapes();
  check_width<std::uint8_t>(rng, paths);
  check_width<std::uint16_t>(rng, paths);
  check_width<std::uint32_t>(rng, paths);
  if (failures != 0) {
    std::fprintf(stderr, "%d differences\n", failures);
    return 1;
  }
  std::printf("no differences\n");
  return 0;
}
