// sanitize_log_text: redaction on the Python string's own storage, then the cap to the newest
// _MAX_LOG_CHARS code points. The three patterns the module compiled are served by the native
// scanners, in one scan; a pattern the host has put in their place is used through its own
// sub(), as the host's code would.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "logcapture/redaction.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;
using logcapture::Pattern;
using logcapture::Replacement;

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// The anchor masks of a text of up to this many units (a panel text of a few hundred lines) are
// kept on the stack (12 KiB), which spares the call an allocation.
constexpr std::size_t kStackMaskText = std::size_t{32} * 1024;

// module.name, read at each call. A plain module object finds it in its dictionary, where a
// lookup is all the attribute read would do; anything else (a module of another class, a
// name that is missing and goes to a module __getattr__ or the error) takes the full read.
Ref module_attr(PyObject* module, PyObject* name) {
  if (Py_IS_TYPE(module, &PyModule_Type)) {
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name)) return Ref::borrow(value);
    if (PyErr_Occurred() != nullptr) throw cpy::PyError{};
  }
  return cpy::getattr(module, name);
}

// _MAX_LOG_CHARS as the module holds it now, as a count (negative counts as 0).
std::size_t max_log_chars(PyObject* module) {
  const Ref value = module_attr(module, state_of(module).max_log_chars_const);
  const Py_ssize_t limit = PyNumber_AsSsize_t(value.get(), nullptr);
  if (limit == -1) cpy::check_no_error();
  return static_cast<std::size_t>(std::max<Py_ssize_t>(limit, 0));
}

// The interpreter's wording for a non-text argument to a text pattern.
[[noreturn]] void not_text(PyObject* value) {
  if (PyObject_CheckBuffer(value)) cpy::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
  PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(value)->tp_name);
  throw cpy::PyError{};
}

// The bitwise or of `count` code units.
template <class Char>
std::uint32_t or_of(const Char* units, std::size_t count) {
  std::uint64_t wide = 0;
  std::size_t i = 0;
  constexpr std::size_t per_word = 8 / sizeof(Char);
  for (; count - i >= 4 * per_word; i += 4 * per_word) {
    std::uint64_t w[4];
    std::memcpy(w, units + i, sizeof w);
    wide |= w[0] | w[1] | w[2] | w[3];
  }
  std::uint32_t x = static_cast<std::uint32_t>(wide | wide >> 32);
  if constexpr (sizeof(Char) <= 2) x |= x >> 16;
  if constexpr (sizeof(Char) == 1) x |= x >> 8;
  x &= sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (; i < count; ++i) x |= units[i];
  return x;
}

// The or of units [a, b), taking whole blocks from the anchor masks when there are any.
template <class Char>
std::uint32_t or_of_range(const Char* units, const logcapture::Anchors<Char>* anchors, std::size_t a, std::size_t b) {
  constexpr std::size_t block = simd::kAnchorBlock;
  if (anchors == nullptr || !anchors->has_units_or() || b - a < 2 * block) return or_of(units + a, b - a);
  const std::size_t first = (a + block - 1) / block, last = b / block;  // whole blocks [first, last)
  std::uint32_t x = or_of(units + a, first * block - a) | or_of(units + last * block, b - last * block);
  for (std::size_t k = first; k < last; ++k) x |= anchors->units_or(k);
  return x;
}

// The largest code point a canonical string may be created with, given the or of its units:
// its highest bit tells which of the interpreter's storage widths the widest unit needs.
Py_UCS4 storage_max_char(std::uint32_t units_or) {
  if (units_or >= 0x10000) return 0x10FFFF;
  if (units_or >= 0x100) return 0xFFFF;
  if (units_or >= 0x80) return 0xFF;
  return 0x7F;
}

// Where the output starts once its first `skip` code units are dropped: at replacement
// `next`, after the text's units before `copied`; when the drop ends inside a placeholder,
// that placeholder's units from `placeholder_from` on come first (`partial` is its
// replacement, which `next` follows).
struct KeptStart {
  const Replacement* next;
  std::size_t copied;
  const Replacement* partial;
  std::size_t placeholder_from;
};

KeptStart kept_start(const logcapture::Replacements& replacements, std::size_t skip) {
  const Replacement* r = replacements.begin();
  std::size_t copied = 0;
  for (; skip != 0 && r != replacements.end(); ++r) {
    if (skip < r->begin - copied) break;
    skip -= r->begin - copied;
    copied = r->end;
    const std::size_t placeholder = logcapture::kPlaceholders[static_cast<int>(r->pattern)].size();
    if (skip < placeholder) return {r + 1, copied, r, skip};
    skip -= placeholder;
  }
  return {r, copied + skip, nullptr, 0};
}

// Calls fn(begin, end, placeholder) for each piece of the output in order, after dropping its
// first `skip` code units, for as long as fn returns true: the text's units [begin, end) with
// an empty placeholder, or the placeholder text.
template <class Fn>
void for_each_piece(const logcapture::Replacements& replacements, std::size_t n, std::size_t skip, Fn fn) {
  const KeptStart start = kept_start(replacements, skip);
  if (start.partial != nullptr &&
      !fn(0, 0, logcapture::kPlaceholders[static_cast<int>(start.partial->pattern)].substr(start.placeholder_from))) {
    return;
  }
  std::size_t copied = start.copied;
  for (const Replacement* r = start.next; r != replacements.end(); ++r) {
    if (!fn(copied, r->begin, std::string_view{})) return;
    if (!fn(0, 0, logcapture::kPlaceholders[static_cast<int>(r->pattern)])) return;
    copied = r->end;
  }
  fn(copied, n, std::string_view{});
}

// Copies `size` bytes from `in` to `out` (apart): up to 256 bytes with overlapping moves of
// 16, 8 or 4 bytes, which spares a short piece the call and the size dispatch of memcpy. The
// piece writer below copies most pieces with moves past their end; this takes the pieces at
// the ends of the text and of the output, where there is no room for those.
[[gnu::always_inline]] inline void copy_bytes(void* out_bytes, const void* in_bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(out_bytes);
  const auto* in = static_cast<const unsigned char*>(in_bytes);
  if (size > 256) {
    std::memcpy(out, in, size);
  } else if (size >= 16) {
    for (std::size_t i = 0; i + 16 < size; i += 16) std::memcpy(out + i, in + i, 16);
    std::memcpy(out + size - 16, in + size - 16, 16);
  } else if (size >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  }
}

// The placeholders as units of type Out, each padded to kPaddedPlaceholder units.
constexpr std::size_t kPaddedPlaceholder = 8;
constexpr std::size_t kPatternCount = std::size(logcapture::kPlaceholders);
static_assert(std::all_of(std::begin(logcapture::kPlaceholders), std::end(logcapture::kPlaceholders),
                          [](std::string_view p) { return p.size() <= kPaddedPlaceholder; }),
              "each placeholder fits its padded moves");
template <class Out>
struct PaddedPlaceholders {
  Out units[kPatternCount][kPaddedPlaceholder] = {};
  constexpr PaddedPlaceholders() {
    for (std::size_t p = 0; p < kPatternCount; ++p) {
      for (std::size_t i = 0; i < logcapture::kPlaceholders[p].size(); ++i) {
        units[p][i] = static_cast<Out>(static_cast<unsigned char>(logcapture::kPlaceholders[p][i]));
      }
    }
  }
};
template <class Out>
inline constexpr PaddedPlaceholders<Out> kPadded{};

// Writes the output pieces into the units [out, out_end). Where the text and the output have
// room past a piece, a short piece is copied in moves of a fixed size, which later pieces
// write over: the sizes of the pieces of text dense in matches vary at random, and a dispatch
// on the size would be mispredicted often. Where there is room for it too, a longer piece, up
// to kStepped bytes, is copied in whole steps of kStep bytes, the last one past its end: a few
// steps rather than the many of copy_bytes or the call of memcpy. Without the room, a piece
// goes to copy_bytes. Both writes are inlined: one call per piece would cost
// more than the copy of most.
template <class Char, class Out>
class PieceWriter {
 public:
  PieceWriter(const Char* units, std::size_t n, Out* out, Out* out_end)
      : units_(units), n_(n), out_(out), out_end_(out_end) {}

  // The text's units [a, b).
  [[gnu::always_inline]] void put_units(std::size_t a, std::size_t b) {
    if constexpr (sizeof(Char) == sizeof(Out)) {
      const std::size_t bytes = (b - a) * sizeof(Char);
      const std::size_t stepped = (bytes + kStep - 1) / kStep * kStep;
      if (bytes <= kFixed && room(a, kFixed)) {
        std::memcpy(out_, units_ + a, kFixed);
      } else if (bytes <= kStepped && room(a, stepped)) {
        for (std::size_t i = 0; i < bytes; i += kStep) {
          std::memcpy(reinterpret_cast<unsigned char*>(out_) + i,
                      reinterpret_cast<const unsigned char*>(units_ + a) + i, kStep);
        }
      } else {
        copy_bytes(out_, units_ + a, bytes);
      }
    } else {
      simd::convert_copy(units_ + a, b - a, out_);  // narrowing: every unit kept fits
    }
    out_ += b - a;
  }

  // The placeholder of `pattern` from its unit `from` on.
  [[gnu::always_inline]] void put_placeholder(Pattern pattern, std::size_t from) {
    const std::string_view placeholder = logcapture::kPlaceholders[static_cast<int>(pattern)];
    const Out* const padded = kPadded<Out>.units[static_cast<int>(pattern)];
    if (from == 0 && out_end_ - out_ >= std::ptrdiff_t{kPaddedPlaceholder}) {
      std::memcpy(out_, padded, sizeof(Out) * kPaddedPlaceholder);
    } else {
      std::copy(padded + from, padded + placeholder.size(), out_);
    }
    out_ += placeholder.size() - from;
  }

 private:
  static constexpr std::size_t kFixed = 32;  // bytes of a fixed-size move
  static constexpr std::size_t kStep = 64, kStepped = 512;

  // Whether the text from unit a and the output have room for `size` bytes.
  bool room(std::size_t a, std::size_t size) const {
    return n_ - a >= size / sizeof(Char) && out_end_ - out_ >= static_cast<std::ptrdiff_t>(size / sizeof(Out));
  }

  const Char* units_;
  std::size_t n_;
  Out* out_;
  Out* const out_end_;
};

// Writes the output pieces, without its first `skip` code units, into the units [out, out_end).
template <class Char, class Out>
void write_pieces(const Char* units, const logcapture::Replacements& replacements, std::size_t n, std::size_t skip,
                  Out* out, Out* const out_end) {
  PieceWriter<Char, Out> writer(units, n, out, out_end);
  const KeptStart start = kept_start(replacements, skip);
  if (start.partial != nullptr) writer.put_placeholder(start.partial->pattern, start.placeholder_from);
  std::size_t copied = start.copied;
  for (const Replacement* r = start.next; r != replacements.end(); ++r) {
    writer.put_units(copied, r->begin);
    writer.put_placeholder(r->pattern, 0);
    copied = r->end;
  }
  writer.put_units(copied, n);
}

// Where the redaction of a text cut to its last `cap` code points may start.
//
// No match of the three patterns holds white space, and white space is no word character, so
// every white-space unit splits the substitutions: the redacted text is the redaction of the
// units before it followed by that of the units from it on, each done as if the other were
// not there. When the redaction of a tail that starts at white space is `cap` code points or
// longer, the units before the tail cannot reach the result. The tails tried start at white
// space found a bounded distance back from their target; each target is at least twice as far
// from the end as the tail before, so all tries together do no more than twice the work of
// the last, and each search back looks at no more than kSearch units.
template <class Char>
class TailStarts {
 public:
  TailStarts(const Char* units, std::size_t length, std::size_t cap) : units_(units), length_(length) {
    // A margin for the redaction's shrinking: most text stays within it at the first try.
    const std::size_t want = cap >= length ? length : cap + cap / 4 + kMargin;
    first_ = want >= length ? 0 : space_at_or_before(length - want);
  }

  // The first tail's start (0: the whole text).
  std::size_t first() const { return first_; }

  // The start of the next tail, longer than the one from `start`.
  std::size_t after(std::size_t start) const {
    const std::size_t tail = length_ - start;
    if (tail >= length_ / 2) return 0;
    return space_at_or_before(std::min(start - 1, length_ - 2 * tail));
  }

 private:
  static constexpr std::size_t kMargin = 16;
  // How far back from its target a tail's start is looked for, before the whole text is taken.
  static constexpr std::size_t kSearch = 2048;

  // The last ASCII white space at or before `target`, no more than kSearch units back; 0 when
  // there is none.
  std::size_t space_at_or_before(std::size_t target) const {
    const std::size_t floor = target > kSearch ? target - kSearch : 0;
    for (std::size_t i = target + 1; i-- > floor;) {
      const std::uint32_t c = units_[i];
      if (c < 0x80 && text::is_space(c)) return i;
    }
    return 0;
  }

  const Char* units_;
  std::size_t length_;
  std::size_t first_ = 0;
};

// The text `str` (its `length` units of type Char at `data`) with the replacements of
// `patterns` made and cut to its last `cap` code points, as a canonical string; `str` itself
// when that changes nothing.
template <class Char>
Ref redact_units(PyObject* str, const void* data, std::size_t length, std::uint8_t patterns, std::size_t cap) {
  const auto* const whole = static_cast<const Char*>(data);
  const TailStarts<Char> tails(whole, length, patterns != 0 ? cap : kNoCap);
  std::size_t start = tails.first();
  std::uint64_t mask_storage[logcapture::Anchors<Char>::mask_words(kStackMaskText)];  // left unset
  std::optional<logcapture::Anchors<Char>> anchors;
  logcapture::Replacements replacements;
  std::size_t out_length = 0;
  while (true) {
    const std::span<const Char> text(whole + start, length - start);
    replacements.clear();
    if (patterns != 0) {
      anchors.emplace(text, !PyUnicode_IS_ASCII(str), mask_storage);
      logcapture::find_replacements(*anchors, patterns, replacements);
    }
    out_length = replacements.result_length(text.size());
    if (start == 0 || out_length >= cap) break;
    start = tails.after(start);
  }
  const Char* const units = whole + start;
  length -= start;
  if (start == 0 && replacements.empty() && out_length <= cap && PyUnicode_CheckExact(str)) return Ref::borrow(str);
  const std::size_t keep = std::min(out_length, cap);
  const std::size_t skip = out_length - keep;

  // The widest unit kept (placeholders are ASCII) decides the storage.
  std::uint32_t units_or = 0;
  // A bound first: the or of every unit redacted, from the anchor blocks. When that is ASCII
  // (a wide character only in the part cut off) the pieces kept need no look of their own.
  bool ascii = PyUnicode_IS_ASCII(str);
  if (!ascii && anchors && anchors->has_units_or()) {
    std::uint32_t bound = 0;
    // Up to the first block with a wide unit: most wide text has one in its first block.
    for (std::size_t k = 0; k < anchors->block_count() && bound < 0x80; ++k) bound |= anchors->units_or(k);
    ascii = bound < 0x80;
  }
  if (!ascii) {
    // Once a unit needs the text's own storage width, nothing kept can need more.
    constexpr std::uint32_t kWidest = sizeof(Char) == 1 ? 0x80 : sizeof(Char) == 2 ? 0x100 : 0x10000;
    const logcapture::Anchors<Char>* blocks = anchors ? &*anchors : nullptr;
    for_each_piece(replacements, length, skip, [&](std::size_t a, std::size_t b, std::string_view placeholder) {
      if (placeholder.empty()) units_or |= or_of_range(units, blocks, a, b);
      return units_or < kWidest;
    });
  }
  Ref result = check(PyUnicode_New(static_cast<Py_ssize_t>(keep), storage_max_char(units_or)));
  switch (PyUnicode_KIND(result.get())) {
    case PyUnicode_1BYTE_KIND:
      write_pieces(units, replacements, length, skip, PyUnicode_1BYTE_DATA(result.get()),
                   PyUnicode_1BYTE_DATA(result.get()) + keep);
      break;
    case PyUnicode_2BYTE_KIND:
      if constexpr (sizeof(Char) >= 2)
        write_pieces(units, replacements, length, skip, PyUnicode_2BYTE_DATA(result.get()),
                     PyUnicode_2BYTE_DATA(result.get()) + keep);
      break;
    default:
      if constexpr (sizeof(Char) == 4)
        write_pieces(units, replacements, length, skip, PyUnicode_4BYTE_DATA(result.get()),
                     PyUnicode_4BYTE_DATA(result.get()) + keep);
      break;
  }
  return result;
}

// redact_units for any string.
Ref redact_string(PyObject* str, std::uint8_t patterns, std::size_t cap) {
  cpy::check_status(PyUnicode_READY(str));
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  const void* data = PyUnicode_DATA(str);
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      return redact_units<Py_UCS1>(str, data, length, patterns, cap);
    case PyUnicode_2BYTE_KIND:
      return redact_units<Py_UCS2>(str, data, length, patterns, cap);
    default:
      return redact_units<Py_UCS4>(str, data, length, patterns, cap);
  }
}

// The redaction with some pattern replaced by the host: each substitution in turn, the
// module's own patterns natively (those next to each other in one scan), the others by their
// sub(); then the cap.
Ref redact_with_host_patterns(PyObject* module, PyObject* text, const Ref (&current)[3]) {
  const ModuleState& st = state_of(module);
  PyObject* const module_patterns[3] = {st.path_re, st.email_re, st.tokenish_re};
  Ref result = Ref::borrow(text);
  std::uint8_t native = 0;
  auto run_native = [&] {
    if (native == 0) return;
    if (!PyUnicode_Check(result.get())) not_text(result.get());
    result = redact_string(result.get(), native, kNoCap);
    native = 0;
  };
  for (int i = 0; i < 3; ++i) {
    if (current[i].get() == module_patterns[i]) {
      native |= logcapture::bit_of(static_cast<Pattern>(i));
      continue;
    }
    run_native();
    const std::string_view placeholder = logcapture::kPlaceholders[i];
    Ref replacement =
        check(PyUnicode_FromStringAndSize(placeholder.data(), static_cast<Py_ssize_t>(placeholder.size())));
    result = cpy::call_method(current[i].get(), st.sub, {replacement.get(), result.get()});
  }
  run_native();
  if (!PyUnicode_Check(result.get())) not_text(result.get());
  return redact_string(result.get(), 0, max_log_chars(module));
}

}  // namespace

PyObject* sanitize_log_text(PyObject* module, const ModuleState& st, PyObject* text) {
  // Absent or empty (any false value) reads as no text.
  if (!PyUnicode_Check(text)) {
    if (!cpy::truthy(text)) return Ref::borrow(st.empty_text).release();
    not_text(text);
  }
  cpy::check_status(PyUnicode_READY(text));
  if (PyUnicode_GET_LENGTH(text) == 0) return Ref::borrow(st.empty_text).release();
  const Ref current[3] = {module_attr(module, st.path_re_const), module_attr(module, st.email_re_const),
                          module_attr(module, st.tokenish_re_const)};
  if (current[0].get() != st.path_re || current[1].get() != st.email_re || current[2].get() != st.tokenish_re) {
    return redact_with_host_patterns(module, text, current).release();
  }
  return redact_string(text, logcapture::kAllPatterns, max_log_chars(module)).release();
}

}  // namespace rg
