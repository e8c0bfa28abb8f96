#include "store/json_text.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <new>
#include <utility>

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
// Wide (2- and 4-byte) long texts of at least this many code units in all, a chunk of escaped
// text or more, are escaped on a helper thread, a chunk ahead of the one being passed on:
// escaping them costs about as much as writing them. One-byte text is mostly copied, at the
// speed of memory, and stays on the one thread.
constexpr std::size_t kTwoThreadUnits = kChunkSize / 6;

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

// A long text's units and the offset in the bytes where its escaped form goes.
struct Piece {
  std::size_t at;
  Units units;
};

// The whole text in order, a chunk at a time: the bytes up to each long text, then the long
// text escaped. Reads only the bytes and the units of the long texts (no interpreter object),
// so that a helper thread may fill the next chunk.
class ChunkSource {
 public:
  ChunkSource(const OutputBuffer& bytes, const std::vector<Piece>& pieces) : bytes_(bytes), pieces_(pieces) {}

  // Appends the next part of the text to `chunk`, as much as its room takes (it never grows);
  // false when the text had ended.
  bool fill(OutputBuffer& chunk) {
    const std::size_t before = chunk.size();
    while (chunk.room() > 0) {
      const std::size_t stop = piece_ < pieces_.size() ? pieces_[piece_].at : bytes_.size();
      if (written_ < stop) {
        const std::size_t part = std::min(stop - written_, chunk.room());
        chunk.append(bytes_.data() + written_, part);
        written_ += part;
        continue;
      }
      if (piece_ == pieces_.size()) break;
      const Units& units = pieces_[piece_].units;
      const std::size_t per_unit = max_escaped_unit(units.kind);
      const std::size_t room = chunk.room();
      const std::size_t fits = room > kEscapeSlack ? (room - kEscapeSlack) / per_unit : 0;
      if (fits == 0) {
        assert(chunk.size() > 0 && "an empty chunk has room for a unit");
        break;
      }
      const std::size_t count = std::min(fits, units.count - done_);
      char* out = chunk.reserve(count * per_unit + kEscapeSlack);
      chunk.advance_to(escape_at(units, done_, count, out));
      done_ += count;
      if (done_ == units.count) {
        ++piece_;
        done_ = 0;
      }
    }
    return chunk.size() > before;
  }

 private:
  const OutputBuffer& bytes_;
  const std::vector<Piece>& pieces_;
  std::size_t written_ = 0;  // bytes passed on
  std::size_t piece_ = 0;    // the long text being escaped (or the next one)
  std::size_t done_ = 0;     // its units escaped
};

// A thread that fills one chunk from a ChunkSource while its owner passes on another. It is
// the interpreter's own kind of thread (as the threading module starts them), runs no Python
// code and takes no interpreter lock. A fill started is always waited for before the owner
// goes on, also when the owner unwinds, so the thread never reads what the owner frees; the
// state they share is freed by whichever of the two lets go of it last.
class FillThread {
 public:
  FillThread() {
    auto* shared = new (std::nothrow) Shared;
    if (shared == nullptr) return;
    shared->job = PyThread_allocate_lock();
    shared->done = PyThread_allocate_lock();
    if (shared->job == nullptr || shared->done == nullptr) {
      free_shared(shared);
      return;
    }
    // Both taken: the thread waits for `job`, the owner for `done`.
    PyThread_acquire_lock(shared->job, NOWAIT_LOCK);
    PyThread_acquire_lock(shared->done, NOWAIT_LOCK);
    if (PyThread_start_new_thread(&FillThread::run, shared) == PYTHREAD_INVALID_THREAD_ID) {
      free_shared(shared);
      return;
    }
    shared_ = shared;
  }
  FillThread(const FillThread&) = delete;
  FillThread& operator=(const FillThread&) = delete;
  ~FillThread() {
    if (shared_ == nullptr) return;
    if (busy_) PyThread_acquire_lock(shared_->done, WAIT_LOCK);
    shared_->stop = true;
    PyThread_release_lock(shared_->job);
    let_go(shared_);
  }

  // Whether the thread runs (else the owner fills every chunk itself).
  bool started() const { return shared_ != nullptr; }

  // Starts source.fill(chunk) on the thread.
  void start(ChunkSource& source, OutputBuffer& chunk) {
    assert(started() && !busy_);
    shared_->source = &source;
    shared_->chunk = &chunk;
    busy_ = true;
    PyThread_release_lock(shared_->job);
  }

  // Waits for the fill started last; its result.
  bool finish() {
    assert(busy_);
    PyThread_acquire_lock(shared_->done, WAIT_LOCK);
    busy_ = false;
    return shared_->filled;
  }

 private:
  struct Shared {
    PyThread_type_lock job = nullptr;
    PyThread_type_lock done = nullptr;
    std::atomic<int> holders{2};
    bool stop = false;
    ChunkSource* source = nullptr;
    OutputBuffer* chunk = nullptr;
    bool filled = false;
  };

  static void free_shared(Shared* shared) {
    if (shared->job != nullptr) PyThread_free_lock(shared->job);
    if (shared->done != nullptr) PyThread_free_lock(shared->done);
    delete shared;
  }
  static void let_go(Shared* shared) {
    if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) free_shared(shared);
  }

  static void run(void* arg) {
    auto* shared = static_cast<Shared*>(arg);
    while (true) {
      PyThread_acquire_lock(shared->job, WAIT_LOCK);
      if (shared->stop) break;
      // Filling copies and escapes into room that is already there: it allocates nothing and
      // cannot fail.
      shared->filled = shared->source->fill(*shared->chunk);
      PyThread_release_lock(shared->done);
    }
    let_go(shared);
  }

  Shared* shared_ = nullptr;
  bool busy_ = false;
};

}  // namespace

void JsonText::append_text(PyObject* str) {
  const Units units = units_of(str);
  const std::size_t per_unit = max_escaped_unit(units.kind);
  if (units.count > (SIZE_MAX - 2 - kEscapeSlack) / per_unit) throw std::bad_alloc();
  if (units.count >= kLongText) {
    if (long_texts_.empty()) chunk_.reserve(kChunkSize);
    if (units.kind != PyUnicode_1BYTE_KIND) wide_units_ += units.count;
    if (wide_units_ >= kTwoThreadUnits && spare_.room() < kChunkSize) spare_.reserve(kChunkSize);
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
  std::vector<Piece> pieces;
  pieces.reserve(long_texts_.size());
  for (const LongText& text : long_texts_) pieces.push_back({text.at, units_of(text.text.get())});
  ChunkSource source(bytes_, pieces);
  OutputBuffer* ready = &chunk_;
  bool more = source.fill(*ready);
  if (spare_.room() >= kChunkSize) {
    FillThread helper;
    if (helper.started()) {
      OutputBuffer* next = &spare_;
      while (more) {
        helper.start(source, *next);
        put(ready->data(), ready->size());
        more = helper.finish();
        ready->clear();
        std::swap(ready, next);
      }
      return;
    }
  }
  while (more) {
    put(ready->data(), ready->size());
    ready->clear();
    more = source.fill(*ready);
  }
}

}  // namespace rg::store
