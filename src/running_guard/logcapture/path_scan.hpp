// The scanner of _PATH_RE: (?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+
//
// All of a match lies within one run of path characters (P below: anything but white space,
// an apostrophe, a quotation mark, "<", ">" and "|"; the separators S, "/" and "\", are path
// characters too). It starts at a root: a letter, ":" and "\" (a drive); two "\"; or one "/".
// The first character decides which, so the alternatives never compete. The body (?:P+S)+P+
// after the root can match only if a separator follows the body's first character and has a
// path character after it, inside the run; then the greedy last P+ takes the rest of the run,
// so the match ends where the run ends. A later root in the same run starts its body no
// earlier, so only the leftmost root of a run can match, and it needs the first separator past
// its body's first character to stand inside the run, before the run's last character.
//
// Every root holds a separator no more than two places in, so the scan goes from separator to
// separator (found in the anchor masks): the first one at or after the start of the search
// places the leftmost root (just before it, at it, or, for a lone "\", nowhere); the end of its
// run is found with a vector search, and the first separator past the body's first character
// in the anchor masks decides the match. Linear time: each character is looked at once by the
// run search (the root check looks two places back), and the search goes on after the run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "logcapture/scan_common.hpp"
#include "text/char_classes.hpp"

namespace rg::logcapture {
namespace detail {

// A root: where it starts and where the body after it starts.
struct Root {
  std::size_t start;
  std::size_t body;
};

// The leftmost root at or after `from`, given the first separator at or after `from`: just
// before it (a drive), at it, or none when it is a lone "\".
template <class Char>
std::optional<Root> root_at(std::span<const Char> text, std::size_t from, std::size_t separator) {
  if (text[separator] == '/') return Root{separator, separator + 1};
  if (separator >= from + 2 && text[separator - 1] == ':' && is_ascii_letter(text[separator - 2])) {
    return Root{separator - 2, separator + 1};
  }
  if (separator + 1 < text.size() && text[separator + 1] == '\\') return Root{separator, separator + 2};
  return std::nullopt;
}

}  // namespace detail

// The first match of _PATH_RE in the whole text that starts at or after `from`, as the
// interpreter's search finds it; kNoMatch when there is none.
template <class Char>
Match find_path(const Anchors<Char>& anchors, std::size_t from) {
  const std::span<const Char> text = anchors.text();
  const std::size_t n = text.size();
  while (from < n) {
    const std::size_t separator = anchors.next_separator(from, n);
    if (separator == n) return kNoMatch;
    const std::optional<detail::Root> root = detail::root_at(text, from, separator);
    if (!root) {
      from = separator + 1;
      continue;
    }
    // The run of path characters that holds the root, and in it the first separator after the
    // body's first character: a match when a path character follows that separator.
    const std::size_t run_end =
        simd::find_path_stop(text.data(), separator + 1, n, [](std::uint32_t c) { return Py_UNICODE_ISSPACE(c) != 0; });
    const std::size_t inner = anchors.next_separator(root->body + 1, run_end);
    if (inner + 1 < run_end) return Match{root->start, run_end};
    from = run_end + 1;  // no later root in this run can match
  }
  return kNoMatch;
}

}  // namespace rg::logcapture
