// Log redaction on code units: the three pattern replacements in order, each equal to the
// interpreter's `re.sub` with that pattern and its placeholder, found in one scan of the text.
//
// The anchors of all three patterns are found first, in one vector pass. Paths are searched
// on the whole text; e-mail addresses between the paths, which is where the interpreter's
// second substitution finds them (its text holds "<path>" there, and a placeholder acts as an end of
// text: see Segment); token-like strings between the paths and the addresses. Each search
// goes on from where the last one stopped, so the text is walked once, and the result is
// written once, by the caller, from the list of replacements.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "logcapture/email_scan.hpp"
#include "logcapture/path_scan.hpp"
#include "logcapture/scan_common.hpp"
#include "logcapture/token_scan.hpp"

namespace rg::logcapture {

// The patterns, in the order their substitutions run, with their placeholders.
enum class Pattern : std::uint8_t { path, email, token };
inline constexpr std::string_view kPlaceholders[] = {"<path>", "<email>", "<token>"};
inline constexpr std::uint8_t kAllPatterns = 0b111;
constexpr std::uint8_t bit_of(Pattern p) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(p)); }

// One replacement: the code units [begin, end) of the text become the pattern's placeholder.
struct Replacement {
  std::size_t begin;
  std::size_t end;
  Pattern pattern;
};

// The replacements found so far, in text order: the first kInline in place, the rest on the
// heap. Adding one is a few stores, with the rare growth out of line. The heap block grows by
// realloc, which can move a large block's pages rather than copy them (glibc does): text
// dense in matches has tens of thousands.
class Replacements {
 public:
  Replacements() = default;
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;

  void add(std::size_t begin, std::size_t end, Pattern pattern) {
    if (size_ == capacity_) grow();
    Replacement& r = data_[size_++];
    r.begin = begin;
    r.end = end;
    r.pattern = pattern;
    replaced_ += end - begin;
    placeholder_units_ += kPlaceholders[static_cast<int>(pattern)].size();
  }
  void clear() {
    size_ = 0;
    replaced_ = 0;
    placeholder_units_ = 0;
  }
  // The length of the result for a text of `length` units.
  std::size_t result_length(std::size_t length) const { return length - replaced_ + placeholder_units_; }
  const Replacement* begin() const { return data_; }
  const Replacement* end() const { return data_ + size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::size_t kInline = 256;
  static_assert(std::is_trivially_copyable_v<Replacement>, "moved by realloc");

  struct Free {
    void operator()(Replacement* p) const { std::free(p); }
  };

  [[gnu::noinline]] void grow() {
    const std::size_t bytes = 2 * capacity_ * sizeof(Replacement);
    void* const bigger = heap_ ? std::realloc(heap_.get(), bytes) : std::malloc(bytes);
    if (bigger == nullptr) throw std::bad_alloc();
    if (!heap_) std::copy(inline_, inline_ + size_, static_cast<Replacement*>(bigger));
    (void)heap_.release();  // realloc took the old block
    heap_.reset(static_cast<Replacement*>(bigger));
    data_ = heap_.get();
    capacity_ *= 2;
  }

  Replacement inline_[kInline];
  std::unique_ptr<Replacement, Free> heap_;
  Replacement* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  std::size_t replaced_ = 0;           // units replaced
  std::size_t placeholder_units_ = 0;  // units of their placeholders
};

namespace detail {

template <class Char>
[[gnu::always_inline]] inline void tokens_in(const Anchors<Char>& anchors, Segment segment, Replacements& out) {
  // Most segments hold no pair of dashes: that is settled here without the search.
  if (segment.hi < segment.lo + 14 || anchors.next_dash_pair(segment.lo + 4, segment.hi - 5) == segment.hi - 5) return;
  std::size_t from = segment.lo;
  while (const Match m = find_token(anchors, segment, from)) {
    out.add(m.begin, m.end, Pattern::token);
    from = m.end;
  }
}

template <class Char>
[[gnu::always_inline]] inline void emails_in(const Anchors<Char>& anchors, EmailCandidates<Char>& emails,
                                             Segment segment, std::uint8_t patterns, Replacements& out) {
  const bool tokens = (patterns & bit_of(Pattern::token)) != 0;
  if ((patterns & bit_of(Pattern::email)) == 0) {
    if (tokens) tokens_in(anchors, segment, out);
    return;
  }
  std::size_t from = segment.lo;
  while (true) {
    // Most segments hold no "@" that may start an address: that is settled here without the
    // search.
    const Match m =
        emails.next(from, segment.hi) == segment.hi ? kNoMatch : find_email(emails, anchors.text(), segment, from);
    if (tokens) tokens_in(anchors, Segment{from, m ? m.begin : segment.hi}, out);
    if (!m) return;
    out.add(m.begin, m.end, Pattern::email);
    from = m.end;
  }
}

}  // namespace detail

// The replacements that the substitutions of `patterns` (bits of Pattern), run one after the
// other as the interpreter runs them, make in `text`, in text order; they do not overlap.
template <class Char>
void find_replacements(const Anchors<Char>& anchors, std::uint8_t patterns, Replacements& out) {
  const std::size_t n = anchors.text().size();
  EmailCandidates<Char> emails(anchors);
  if ((patterns & bit_of(Pattern::path)) == 0) return detail::emails_in(anchors, emails, Segment{0, n}, patterns, out);
  std::size_t from = 0;
  PathMatches<Char> paths(anchors);
  while (true) {
    const Match m = paths.next();
    detail::emails_in(anchors, emails, Segment{from, m ? m.begin : n}, patterns, out);
    if (!m) return;
    assert(from <= m.begin && m.begin < m.end && m.end <= n && "a path match lies after the search start");
    out.add(m.begin, m.end, Pattern::path);
    from = m.end;
  }
}

}  // namespace rg::logcapture
