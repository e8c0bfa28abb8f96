#include "store/json_string.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cpy/error.hpp"
#include "simd/simd.hpp"
#include "store/not_json.hpp"
#include "text/byte_scan.hpp"
#include "text/utf8_text.hpp"

namespace rg::store {
namespace detail {
namespace {

using text::detail::find_first;
using text::detail::StringStop;

// Value of each byte as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> make_hex_values() {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}
constexpr std::array<std::int8_t, 256> kHexValues = make_hex_values();

// One more than the value of each pair of bytes (the first in the low byte of the index) as
// two hex digits, or 0: one lookup per byte of a code unit instead of one per digit. Only the
// 22 x 22 pairs of hex digits are set, which keeps the table's constant evaluation short.
constexpr std::array<std::uint16_t, 0x10000> make_hex_pairs() {
  std::array<std::uint16_t, 0x10000> table{};
  constexpr char kDigits[] = "0123456789abcdefABCDEF";
  for (const char first : std::string_view(kDigits)) {
    for (const char second : std::string_view(kDigits)) {
      const int value =
          kHexValues[static_cast<unsigned char>(first)] << 4 | kHexValues[static_cast<unsigned char>(second)];
      table[static_cast<unsigned char>(first) | static_cast<unsigned char>(second) << 8] =
          static_cast<std::uint16_t>(value + 1);
    }
  }
  return table;
}
constinit const std::array<std::uint16_t, 0x10000> kHexPairs = make_hex_pairs();

// The end of the plain ASCII run that starts at `p`.
inline const char* skip_plain(const char* p, const char* end) {
  return reinterpret_cast<const char*>(
      find_first<StringStop>(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

// The value of a two-character escape by the character after the backslash, or 0 where
// json.loads refuses it ("u" is handled apart).
constexpr std::array<char, 256> make_simple_escapes() {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}
constexpr std::array<char, 256> kSimpleEscapes = make_simple_escapes();

// The code unit of the four hex digits at `p`, or a negative value if any is not a hex digit.
inline std::int32_t hex_unit_or_negative(const char* p) {
  std::uint16_t first = 0, second = 0;
  std::memcpy(&first, p, 2);
  std::memcpy(&second, p + 2, 2);
  const std::int32_t high = kHexPairs[first] - 1, low = kHexPairs[second] - 1;
  return high << 8 | low | ((high | low) & ~0xFF) << 16;  // negative when either is -1
}

// The character of a surrogate pair, from any two units: the pair is checked apart, so that
// the join can be made before the check without branching (the interpreter's
// Py_UNICODE_JOIN_SURROGATES asserts its arguments in debug builds).
inline Py_UCS4 join_surrogates(std::int32_t high, std::int32_t low) {
  return 0x10000 + ((static_cast<Py_UCS4>(high & 0x3FF) << 10) | static_cast<Py_UCS4>(low & 0x3FF));
}

// Why decode_into stopped: past the closing quote, at a character too wide for the unit
// (not decoded), or with the output full.
enum class Stop { done, wider, full };

struct Progress {
  const char* p;
  Stop why;
  Py_UCS4 wide;  // the character that did not fit, for Stop::wider
};

// Whether a \uXXXX unit (negative when its digits are not hex) stands for a character of
// its own that fits units up to `kLimit`: not a surrogate.
// As 0 or 1, so that several combine with & and no branch.
template <Py_UCS4 kLimit>
inline unsigned fits(std::int32_t unit) {
  return static_cast<unsigned>(static_cast<std::uint32_t>(unit) <= kLimit) &
         static_cast<unsigned>((unit & 0xF800) != 0xD800);
}

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

inline std::uint16_t two_bytes(const char* p) {
  std::uint16_t value = 0;
  std::memcpy(&value, p, 2);
  return value;
}
constexpr std::uint16_t kUnicodeEscape = '\\' | 'u' << 8;

// Text and output room that the fast steps may use without checking bounds: four escapes
// (26 bytes read), and a block of plain text copied whole.
constexpr std::ptrdiff_t kFastText = 32;
constexpr std::ptrdiff_t kFastRoom = 16;
constexpr auto kScanBlock = static_cast<std::ptrdiff_t>(text::detail::kBlockSize);
static_assert(kFastRoom >= kScanBlock && kFastRoom >= 8 && kFastText >= 26);

// Text the steps below take before the vector block steps are tried again after they
// stopped where they started (doubled each time, so that text they do not take costs them
// little).
constexpr std::ptrdiff_t kBlockRetry = 64;
constexpr std::ptrdiff_t kBlockRetryMost = 4096;

// Decodes string text from `p` into units of `Unit` at `out`, up to `out_end`, for code
// points up to `kLimit`. While text and room last, the fast steps take runs of \uXXXX
// escapes four (or two, or one) at a time, surrogate pairs two at a time, two-character
// escapes, and plain runs (block by block at one byte a unit); each takes the branch that
// the text before it predicts, so the next step need not wait for its digits. Everything
// else (lone surrogates, a wider character, raw UTF-8, the closing quote, errors, the last
// bytes) goes one character at a time through the checked step.
template <class Unit, Py_UCS4 kLimit>
Progress decode_into(const char* p, const char* end, Unit*& out, Unit* const out_end) {
  Unit* o = out;
  auto stop = [&](const char* at, Stop why, Py_UCS4 wide = 0) {
    out = o;
    return Progress{at, why, wide};
  };
  // 2- and 4-byte text goes through the vector block steps first where the machine has them
  // (simd::decode_json_blocks), tried whenever `p` reaches `blocks_from`.
  const simd::Path block_path = simd::json_decode_path();
  const char* blocks_from = (sizeof(Unit) > 1 && block_path != simd::Path::scalar) ? p : end;
  std::ptrdiff_t retry = kBlockRetry;
  while (true) {
    if constexpr (sizeof(Unit) > 1) {
      if (p >= blocks_from && end - p >= simd::kJsonDecodeText && out_end - o >= simd::kJsonDecodeRoom) {
        const simd::JsonDecoded<Unit> taken = simd::decode_json_blocks(p, end, o, out_end, block_path);
        retry = taken.text == p ? std::min(retry * 2, kBlockRetryMost) : kBlockRetry;
        p = taken.text;
        o = taken.out;
        blocks_from = p + std::min(retry, end - p);
      }
    }
    while (end - p >= kFastText && out_end - o >= kFastRoom && p < blocks_from) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '\\') {
        if (p[1] != 'u') {
          const char value = kSimpleEscapes[static_cast<unsigned char>(p[1])];
          if (value == 0) break;
          *o++ = static_cast<Unit>(static_cast<unsigned char>(value));
          p += 2;
          continue;
        }
        const std::int32_t u0 = hex_unit_or_negative(p + 2);
        if (two_bytes(p + 6) == kUnicodeEscape) {
          const std::int32_t u1 = hex_unit_or_negative(p + 8);
          if constexpr (kLimit > 0xFFFF) {
            // Surrogate pairs (text beyond the first plane), two at a time when they can be.
            if ((u0 & 0xFC00) == 0xD800) {
              if ((u1 & 0xFC00) != 0xDC00 || u1 < 0) break;
              o[0] = join_surrogates(u0, u1);
              const std::int32_t u2 = hex_unit_or_negative(p + 14);
              const std::int32_t u3 = hex_unit_or_negative(p + 20);
              o[1] = join_surrogates(u2, u3);
              const bool second = two_bytes(p + 12) == kUnicodeEscape && two_bytes(p + 18) == kUnicodeEscape &&
                                  (u2 & 0xFC00) == 0xD800 && (u3 & 0xFC00) == 0xDC00 && u3 >= 0;
              o += 1 + second;
              p += second ? 24 : 12;
              continue;
            }
          }
          if (two_bytes(p + 12) == kUnicodeEscape && two_bytes(p + 18) == kUnicodeEscape) {
            const std::int32_t u2 = hex_unit_or_negative(p + 14);
            const std::int32_t u3 = hex_unit_or_negative(p + 20);
            if ((fits<kLimit>(u0) & fits<kLimit>(u1) & fits<kLimit>(u2) & fits<kLimit>(u3)) != 0) {
              o[0] = static_cast<Unit>(u0);
              o[1] = static_cast<Unit>(u1);
              o[2] = static_cast<Unit>(u2);
              o[3] = static_cast<Unit>(u3);
              o += 4;
              p += 24;
              continue;
            }
          }
          if ((fits<kLimit>(u0) & fits<kLimit>(u1)) != 0) {
            o[0] = static_cast<Unit>(u0);
            o[1] = static_cast<Unit>(u1);
            o += 2;
            p += 12;
            continue;
          }
          if constexpr (kLimit > 0xFFFF) {
            // A surrogate pair (text beyond the first plane).
            if ((u0 & 0xFC00) == 0xD800 && (u1 & 0xFC00) == 0xDC00) {
              *o++ = Py_UNICODE_JOIN_SURROGATES(static_cast<Py_UCS4>(u0), static_cast<Py_UCS4>(u1));
              p += 12;
              continue;
            }
          }
        }
        if (fits<kLimit>(u0) != 0) {
          *o++ = static_cast<Unit>(u0);
          p += 6;
          continue;
        }
        break;  // a lone surrogate, a wider character or a bad escape
      }
      if (!is_plain(c)) break;
      if constexpr (sizeof(Unit) == 1) {
        // A plain run at one byte a unit: each block is stored before it is checked, and
        // the part past the run's end is written over later.
        while (end - p >= kScanBlock && out_end - o >= kScanBlock) {
          const text::detail::Block block(p);
          std::memcpy(o, p, kScanBlock);
          if (const auto mask = StringStop::in(block); mask != 0) {
            const std::size_t length = text::detail::first_flagged(mask);
            p += length;
            o += length;
            break;
          }
          p += kScanBlock;
          o += kScanBlock;
        }
        continue;
      } else {
        // A plain run: short ones (a space between words) are copied here, long ones in blocks.
        const char* run_end = p + 1;
        while (run_end < p + 8 && is_plain(static_cast<unsigned char>(*run_end))) ++run_end;
        if (run_end == p + 8) run_end = skip_plain(run_end, p + std::min(end - p, out_end - o));
        o = std::copy(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(run_end), o);
        p = run_end;
      }
    }
    // One character, checked.
    if (p == end) throw NotJson{};  // unterminated
    if (o == out_end) return stop(p, Stop::full);
    const auto c = static_cast<unsigned char>(*p);
    if (is_plain(c)) {
      *o++ = static_cast<Unit>(c);
      ++p;
      continue;
    }
    if (c == '\\') {
      if (end - p < 2) throw NotJson{};
      if (p[1] != 'u') {
        const char value = kSimpleEscapes[static_cast<unsigned char>(p[1])];
        if (value == 0) throw NotJson{};
        *o++ = static_cast<Unit>(static_cast<unsigned char>(value));
        p += 2;
        continue;
      }
      if (end - p < 6) throw NotJson{};
      const std::int32_t unit = hex_unit_or_negative(p + 2);
      if (unit < 0) throw NotJson{};
      Py_UCS4 code_point = static_cast<Py_UCS4>(unit);
      const char* next = p + 6;
      if (Py_UNICODE_IS_SURROGATE(code_point)) {
        // A high surrogate escape joins a low one right after it; a lone one stays.
        if (Py_UNICODE_IS_HIGH_SURROGATE(code_point) && end - next >= 6 && next[0] == '\\' && next[1] == 'u') {
          const std::int32_t low = hex_unit_or_negative(next + 2);
          if (low < 0) throw NotJson{};
          if (Py_UNICODE_IS_LOW_SURROGATE(static_cast<Py_UCS4>(low))) {
            code_point = Py_UNICODE_JOIN_SURROGATES(code_point, static_cast<Py_UCS4>(low));
            next += 6;
          }
        }
      }
      if (code_point > kLimit) return stop(p, Stop::wider, code_point);
      *o++ = static_cast<Unit>(code_point);
      p = next;
      continue;
    }
    if (c == '"') return stop(p + 1, Stop::done);
    if (c < 0x20) throw NotJson{};  // raw control characters are refused
    // Raw UTF-8 (the line is valid UTF-8): a run of it here.
    do {
      int length = 0;
      const Py_UCS4 code_point = text::decode_utf8(reinterpret_cast<const unsigned char*>(p), length);
      if (code_point > kLimit) return stop(p, Stop::wider, code_point);
      *o++ = static_cast<Unit>(code_point);
      p += length;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80 && o < out_end);
  }
}

// The interpreter's storage widths, narrowest first, and the largest code point of each.
enum Width { kAscii, kLatin1, kTwoBytes, kFourBytes };
constexpr std::array<Py_UCS4, 4> kWidthLimit = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};

Width width_of(Py_UCS4 code_point) {
  if (code_point > 0xFFFF) return kFourBytes;
  if (code_point > 0xFF) return kTwoBytes;
  if (code_point > 0x7F) return kLatin1;
  return kAscii;
}

// A str being decoded in place: created with room for `capacity` code points at one width,
// widened when a wider character comes, grown when full, and cut to its length at the end.
// The width only grows when a character needs it, so the result is in canonical form.
class StrBuilder {
 public:
  explicit StrBuilder(std::size_t capacity)
      : str_(cpy::check(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 0x7F))), capacity_(capacity) {}

  // Decodes from `p` until the string ends; returns where its text ends.
  const char* decode(const char* p, const char* end) {
    while (true) {
      Progress progress{};
      switch (width_) {
        case kAscii:
          progress = step<Py_UCS1, 0x7F>(p, end);
          break;
        case kLatin1:
          progress = step<Py_UCS1, 0xFF>(p, end);
          break;
        case kTwoBytes:
          progress = step<Py_UCS2, 0xFFFF>(p, end);
          break;
        default:
          progress = step<Py_UCS4, 0x10FFFF>(p, end);
          break;
      }
      p = progress.p;
      if (progress.why == Stop::done) return p;
      if (progress.why == Stop::wider) {
        widen(width_of(progress.wide));
      } else {
        // Every code point takes at least one byte of text: what is left bounds the rest.
        grow(std::min(capacity_ * kGrowth, length_ + static_cast<std::size_t>(end - p)));
      }
    }
  }

  cpy::Ref finish() {
    if (length_ != capacity_) resize(length_);
    return std::move(str_);
  }

 private:
  static constexpr std::size_t kGrowth = 8;

  template <class Unit, Py_UCS4 kLimit>
  Progress step(const char* p, const char* end) {
    Unit* const base = static_cast<Unit*>(PyUnicode_DATA(str_.get()));
    Unit* o = base + length_;
    const Progress progress = decode_into<Unit, kLimit>(p, end, o, base + capacity_);
    length_ = static_cast<std::size_t>(o - base);
    return progress;
  }

  void widen(Width width) {
    cpy::Ref wider = cpy::check(PyUnicode_New(static_cast<Py_ssize_t>(capacity_), kWidthLimit[width]));
    const void* from = PyUnicode_DATA(str_.get());
    void* to = PyUnicode_DATA(wider.get());
    const int from_kind = PyUnicode_KIND(str_.get());
    switch (PyUnicode_KIND(wider.get())) {
      case PyUnicode_1BYTE_KIND:
        copy_prefix(from, from_kind, static_cast<Py_UCS1*>(to));
        break;
      case PyUnicode_2BYTE_KIND:
        copy_prefix(from, from_kind, static_cast<Py_UCS2*>(to));
        break;
      default:
        copy_prefix(from, from_kind, static_cast<Py_UCS4*>(to));
        break;
    }
    str_ = std::move(wider);
    width_ = width;
  }

  template <class To>
  void copy_prefix(const void* from, int from_kind, To* to) const {
    if (from_kind == PyUnicode_1BYTE_KIND) {
      std::copy_n(static_cast<const Py_UCS1*>(from), length_, to);
    } else if (from_kind == PyUnicode_2BYTE_KIND) {
      std::copy_n(static_cast<const Py_UCS2*>(from), length_, to);
    } else {
      std::copy_n(static_cast<const Py_UCS4*>(from), length_, to);
    }
  }

  void grow(std::size_t capacity) {
    resize(capacity);
    capacity_ = capacity;
  }

  // The interpreter reallocates a new, unshared str in place.
  void resize(std::size_t length) {
    PyObject* str = str_.release();
    if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(length)) != 0) throw cpy::PyError{};
    str_ = cpy::Ref::steal(str);
  }

  cpy::Ref str_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  Width width_ = kAscii;
};

}  // namespace
}  // namespace detail

using detail::NotJson;

cpy::Ref StringReader::read(const char*& p, const char* end) {
  // Plain ASCII up to the closing quote is copied in one step.
  const char* const plain_end = detail::skip_plain(p, end);
  if (plain_end < end && *plain_end == '"') {
    const auto length = static_cast<Py_ssize_t>(plain_end - p);
    cpy::Ref str = cpy::check(PyUnicode_New(length, 0x7F));
    std::memcpy(PyUnicode_1BYTE_DATA(str.get()), p, static_cast<std::size_t>(length));
    p = plain_end + 1;
    return str;
  }
  // Decoded straight into the str: room for the start, grown by a large factor when needed
  // (so short strings in a long line do not take room for all of it).
  detail::StrBuilder builder(std::min(static_cast<std::size_t>(end - p), kFirstCapacity));
  p = builder.decode(p, end);
  return builder.finish();
}

}  // namespace rg::store
