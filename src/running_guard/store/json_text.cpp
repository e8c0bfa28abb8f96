#include "store/json_text.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>

#include "store/json_escape.hpp"

namespace rg::store {
namespace {

using detail::kEscapeSlack;
using detail::kMaxEscapedUnit;

// Texts of at least this many code units are escaped while streaming, not while writing.
constexpr std::size_t kLongText = 4096;
// Room of the streaming chunk: large enough to make few system calls, small enough to stay
// in the processor's caches.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

// The code units of a ready Python text and their width.
struct Units {
  const void* data;
  std::size_t count;
  int kind;
};

Units units_of(PyObject* str) {
  return {PyUnicode_DATA(str), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)),
          static_cast<int>(PyUnicode_KIND(str))};
}

// Most bytes one code unit of `kind` can take escaped.
std::size_t max_escaped_unit(int kind) {
  return kind == PyUnicode_4BYTE_KIND ? kMaxEscapedUnit<Py_UCS4> : kMaxEscapedUnit<Py_UCS1>;
}

// Escapes `count` units from `first` (of `units`) at `out`, which has room for them.
char* escape_at(const Units& units, std::size_t first, std::size_t count, char* out) {
  switch (units.kind) {
    case PyUnicode_1BYTE_KIND:
      return detail::escape_units(static_cast<const Py_UCS1*>(units.data) + first, count, out);
    case PyUnicode_2BYTE_KIND:
      return detail::escape_units(static_cast<const Py_UCS2*>(units.data) + first, count, out);
    default:
      return detail::escape_units(static_cast<const Py_UCS4*>(units.data) + first, count, out);
  }
}

// Fills the chunk and hands it on whenever it is full.
class ChunkWriter {
 public:
  ChunkWriter(OutputBuffer& chunk, const JsonText::Put& put) : chunk_(chunk), put_(put) {}

  void append(const char* data, std::size_t size) {
    while (size > 0) {
      if (chunk_.room() == 0) flush();
      const std::size_t part = std::min(size, chunk_.room());
      chunk_.append(data, part);
      data += part;
      size -= part;
    }
  }

  // The escaped form of a whole text, as much as fits in each chunk.
  void append_escaped(const Units& units) {
    const std::size_t per_unit = max_escaped_unit(units.kind);
    std::size_t done = 0;
    while (done < units.count) {
      const std::size_t room = chunk_.room();
      const std::size_t fits = room > kEscapeSlack ? (room - kEscapeSlack) / per_unit : 0;
      if (fits == 0) {
        assert(chunk_.size() > 0 && "an empty chunk has room for a unit");
        flush();
        continue;
      }
      const std::size_t count = std::min(fits, units.count - done);
      char* out = chunk_.reserve(count * per_unit + kEscapeSlack);
      chunk_.advance_to(escape_at(units, done, count, out));
      done += count;
    }
  }

  void flush() {
    if (chunk_.size() > 0) put_(chunk_.data(), chunk_.size());
    chunk_.clear();
  }

 private:
  OutputBuffer& chunk_;
  const JsonText::Put& put_;
};

}  // namespace

void JsonText::append_text(PyObject* str) {
  const Units units = units_of(str);
  const std::size_t per_unit = max_escaped_unit(units.kind);
  if (units.count > (SIZE_MAX - 2 - kEscapeSlack) / per_unit) throw std::bad_alloc();
  if (units.count >= kLongText) {
    if (long_texts_.empty()) chunk_.reserve(kChunkSize);
    bytes_.push('"');
    long_texts_.push_back({bytes_.size(), cpy::Ref::borrow(str)});
    bytes_.push('"');
    return;
  }
  char* out = bytes_.reserve(units.count * per_unit + 2 + kEscapeSlack);
  *out++ = '"';
  out = escape_at(units, 0, units.count, out);
  *out++ = '"';
  bytes_.advance_to(out);
}

void JsonText::stream(const Put& put) {
  if (long_texts_.empty()) {
    if (bytes_.size() > 0) put(bytes_.data(), bytes_.size());
    return;
  }
  assert(chunk_.room() >= kChunkSize && "the chunk is reserved with the first long text");
  ChunkWriter writer(chunk_, put);
  std::size_t written = 0;
  for (const LongText& piece : long_texts_) {
    writer.append(bytes_.data() + written, piece.at - written);
    writer.append_escaped(units_of(piece.text.get()));
    written = piece.at;
  }
  writer.append(bytes_.data() + written, bytes_.size() - written);
  writer.flush();
}

}  // namespace rg::store
