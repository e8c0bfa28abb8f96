#include "store/json_text.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
// text or more, are escaped on helper threads, chunks ahead of the one being passed on:
// escaping them costs more than writing them. One-byte text is mostly copied, at the speed
// of memory, and stays on the one thread.
constexpr std::size_t kHelperUnits = kChunkSize / 6;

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

// The whole text in order, a chunk at a time, each chunk as full as it gets: the bytes up to
// each long text, then the long text escaped (the one-thread path).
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

// A run of the text: bytes [first, first + count) of the bytes written, or units
// [first, first + count) of a long text.
struct Segment {
  Units units;  // units.data null for bytes
  std::size_t first;
  std::size_t count;
};

// A place in a list of segments.
struct Position {
  std::size_t segment;
  std::size_t offset;
};

// The parts of the text that the helpers fill, in order: the segments of the whole text, and
// the places where each job starts (the last one the end), each job at most a chunk of output
// at the most bytes per unit, so that the jobs can be filled in any order. Reads only the
// bytes and the units of the long texts, no interpreter object.
struct Jobs {
  std::vector<Segment> segments;
  std::vector<Position> starts;

  Jobs(const OutputBuffer& bytes, const std::vector<Piece>& pieces) {
    std::size_t written = 0;
    for (const Piece& piece : pieces) {
      if (written < piece.at) segments.push_back({{}, written, piece.at - written});
      segments.push_back({piece.units, 0, piece.units.count});
      written = piece.at;
    }
    if (written < bytes.size()) segments.push_back({{}, written, bytes.size() - written});
    const std::size_t budget = kChunkSize - kEscapeSlack;
    std::size_t left = budget;
    starts.push_back({0, 0});
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const std::size_t cost = segments[k].units.data == nullptr ? 1 : max_escaped_unit(segments[k].units.kind);
      std::size_t offset = 0;
      while (offset < segments[k].count) {
        const std::size_t take = std::min(segments[k].count - offset, left / cost);
        if (take == 0) {
          starts.push_back({k, offset});
          left = budget;
          continue;
        }
        offset += take;
        left -= take * cost;
      }
    }
    starts.push_back({segments.size(), 0});
  }

  std::size_t count() const { return starts.size() - 1; }

  // The output of job `j` in `chunk` (emptied first, of kChunkSize room); allocates nothing.
  void fill(std::size_t j, const OutputBuffer& bytes, OutputBuffer& chunk) const {
    chunk.clear();
    const Position from = starts[j], to = starts[j + 1];
    for (std::size_t k = from.segment; k <= to.segment && k < segments.size(); ++k) {
      const Segment& segment = segments[k];
      const std::size_t first = k == from.segment ? from.offset : 0;
      const std::size_t end = k == to.segment ? to.offset : segment.count;
      if (first >= end) continue;
      if (segment.units.data == nullptr) {
        chunk.append(bytes.data() + segment.first + first, end - first);
      } else {
        const std::size_t count = end - first;
        char* out = chunk.reserve(count * max_escaped_unit(segment.units.kind) + kEscapeSlack);
        chunk.advance_to(escape_at(segment.units, first, count, out));
      }
    }
  }
};

// Helper threads that fill the jobs, in order, into a ring of chunks while the owner passes
// the filled ones on, in order. They are the interpreter's own kind of thread (as the
// threading module starts them), run no Python code and take no interpreter lock. The owner
// waits for every helper to stop before it goes on, also when it unwinds, so no helper reads
// what the owner frees; the state they share (the jobs and the chunks) is on the heap, freed by
// whichever lets go of it last, so that a helper never reads the owner's stack, which is gone
// when its thread is ended at shutdown without unwinding.
class JobFillers {
 public:
  static constexpr std::size_t kHelpers = 2;
  static constexpr std::size_t kSlots = 2 * kHelpers;

  JobFillers(const OutputBuffer& bytes, const std::vector<Piece>& pieces) {
    Shared* shared = nullptr;
    try {
      shared = new Shared(bytes, pieces);
      for (OutputBuffer& slot : shared->slots) slot.reserve(kChunkSize);
    } catch (const std::bad_alloc&) {
      delete shared;
      return;
    }
    for (std::size_t k = 0; k < kHelpers; ++k) {
      shared->holders.fetch_add(1, std::memory_order_relaxed);
      {
        const std::lock_guard<std::mutex> hold(shared->mutex);
        ++shared->running;
      }
      if (PyThread_start_new_thread(&JobFillers::run, shared) == PYTHREAD_INVALID_THREAD_ID) {
        const std::lock_guard<std::mutex> hold(shared->mutex);
        --shared->running;
        shared->holders.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      started_ = true;
    }
    shared_ = shared;
    if (!started_) stop();
  }
  JobFillers(const JobFillers&) = delete;
  JobFillers& operator=(const JobFillers&) = delete;
  ~JobFillers() { stop(); }

  // Whether a helper was started (else the owner fills every chunk itself).
  bool started() const { return started_; }
  // How many jobs there are, once started.
  std::size_t count() const { return shared_->jobs.count(); }

  // Waits until job `j` is filled; its chunk, until release(j).
  const OutputBuffer& filled(std::size_t j) {
    std::unique_lock<std::mutex> hold(shared_->mutex);
    Slot& slot = shared_->state[j % kSlots];
    shared_->changed.wait(hold, [&] { return slot.job == j && slot.filled; });
    return shared_->slots[j % kSlots];
  }

  void release(std::size_t j) {
    const std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->state[j % kSlots] = Slot{};
    shared_->changed.notify_all();
  }

 private:
  struct Slot {
    std::size_t job = SIZE_MAX;  // the job it holds or is being filled with
    bool filled = false;
  };
  // Everything a helper reads besides the bytes and the texts' units (which stay in place until
  // the process ends, also when the owner's thread is ended at shutdown without unwinding, as
  // Windows ends it): on the heap, never on the owner's stack.
  struct Shared {
    Shared(const OutputBuffer& bytes, const std::vector<Piece>& pieces) : jobs(bytes, pieces), bytes(&bytes) {}
    const Jobs jobs;
    const OutputBuffer* const bytes;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> holders{1};
    int running = 0;
    bool stopping = false;
    std::size_t next = 0;  // the next job to claim
    Slot state[kSlots];
    OutputBuffer slots[kSlots];
  };

  static void let_go(Shared* shared) {
    if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
  }

  void stop() {
    if (shared_ == nullptr) return;
    {
      std::unique_lock<std::mutex> hold(shared_->mutex);
      shared_->stopping = true;
      shared_->changed.notify_all();
      shared_->changed.wait(hold, [&] { return shared_->running == 0; });
    }
    let_go(std::exchange(shared_, nullptr));
  }

  static void run(void* arg) {
    auto* shared = static_cast<Shared*>(arg);
    std::unique_lock<std::mutex> hold(shared->mutex);
    const std::size_t count = shared->jobs.count();
    while (true) {
      // Job j goes to slot j % kSlots once the owner has passed on job j - kSlots.
      shared->changed.wait(hold, [&] {
        return shared->stopping || shared->next >= count || shared->state[shared->next % kSlots].job == SIZE_MAX;
      });
      if (shared->stopping || shared->next >= count) break;
      const std::size_t j = shared->next++;
      Slot& slot = shared->state[j % kSlots];
      slot.job = j;
      hold.unlock();
      shared->jobs.fill(j, *shared->bytes, shared->slots[j % kSlots]);
      hold.lock();
      slot.filled = true;
      shared->changed.notify_all();
    }
    --shared->running;
    shared->changed.notify_all();
    hold.unlock();
    let_go(shared);
  }

  Shared* shared_ = nullptr;
  bool started_ = false;
};

}  // namespace

void JsonText::append_text(PyObject* str) {
  const Units units = units_of(str);
  const std::size_t per_unit = max_escaped_unit(units.kind);
  if (units.count > (SIZE_MAX - 2 - kEscapeSlack) / per_unit) throw std::bad_alloc();
  if (units.count >= kLongText) {
    if (long_texts_.empty()) chunk_.reserve(kChunkSize);
    if (units.kind != PyUnicode_1BYTE_KIND) wide_units_ += units.count;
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
  if (wide_units_ >= kHelperUnits) {
    JobFillers fillers(bytes_, pieces);
    if (fillers.started()) {
      for (std::size_t j = 0; j < fillers.count(); ++j) {
        const OutputBuffer& chunk = fillers.filled(j);
        if (chunk.size() > 0) put(chunk.data(), chunk.size());
        fillers.release(j);
      }
      return;
    }
  }
  ChunkSource source(bytes_, pieces);
  while (source.fill(chunk_)) {
    put(chunk_.data(), chunk_.size());
    chunk_.clear();
  }
}

}  // namespace rg::store
