// Log redaction on code units: the three pattern replacements in order, each equal to the
// interpreter's `re.sub` with that pattern and its placeholder.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "logcapture/email_scan.hpp"
#include "logcapture/path_scan.hpp"
#include "logcapture/scan_common.hpp"
#include "logcapture/token_scan.hpp"

namespace rg::logcapture {
namespace detail {

// Replaces every match that `find` reports (searching on after each match, as re.sub does)
// with `placeholder`, into `out`. Returns false, leaving `out` alone, when nothing matched.
template <class Char, class Find>
bool replace_all(std::span<const Char> text, Find find, std::string_view placeholder, std::vector<Char>& out) {
  std::size_t copied = 0;
  bool replaced = false;
  while (const std::optional<Match> match = find(text, copied)) {
    assert(copied <= match->begin && match->begin < match->end && match->end <= text.size() &&
           "a scanner reports a non-empty match at or after where its search started");
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied),
               text.begin() + static_cast<std::ptrdiff_t>(match->begin));
    out.insert(out.end(), placeholder.begin(), placeholder.end());
    copied = match->end;
  }
  if (replaced) out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied), text.end());
  return replaced;
}

}  // namespace detail

// The redacted text: paths, then e-mail addresses, then token-like strings replaced. The
// result views `text` itself when nothing matched, else `storage`.
template <class Char>
std::span<const Char> redact(std::span<const Char> text, std::vector<Char>& storage) {
  std::span<const Char> current = text;
  auto step = [&](auto find, std::string_view placeholder) {
    std::vector<Char> next;
    if (!detail::replace_all<Char>(current, find, placeholder, next)) return;
    storage = std::move(next);
    current = storage;
  };
  step(find_path<Char>, "<path>");
  step(find_email<Char>, "<email>");
  step(find_token<Char>, "<token>");
  return current;
}

}  // namespace rg::logcapture
