// Folder creation with parents, on both sides of the platform layer.
#include <cerrno>

#include "platform/platform.hpp"

namespace rg::platform {
namespace {

bool is_separator(OsChar c) {
#ifdef _WIN32
  return c == L'\\' || c == L'/';
#else
  return c == '/';
#endif
}

// The folder that holds `path` (its separators at the end and its last name removed); empty
// when there is none to create (a bare name, the root, or on Windows a drive such as "C:").
OsPath parent_of(const OsPath& path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  while (end > 0 && !is_separator(path[end - 1])) --end;
  while (end > 0 && is_separator(path[end - 1])) --end;
  OsPath parent = path.substr(0, end);
#ifdef _WIN32
  if (parent.size() == 2 && parent[1] == L':') return {};
#endif
  return parent;
}

}  // namespace

OsError make_directories(const OsPath& path) {
  OsError error = make_directory(path);
  if (!error) return {};
  if (error.code == ENOENT) {
    // A parent is missing: create it first (one that appeared meanwhile is fine), then try again.
    const OsPath parent = parent_of(path);
    if (parent.empty() || parent.size() >= path.size()) return error;
    if (const OsError parent_error = make_directories(parent)) return parent_error;
    error = make_directory(path);
    if (!error) return {};
  }
  if (error.code == EEXIST && is_directory(path)) return {};
  return error;
}

}  // namespace rg::platform
