#include "store/row_merge.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "store/json_text.hpp"
#include "store/json_writer.hpp"

namespace rg::store {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

// A row's merge key: the JSON text of its session_id and which occurrence of that id it is
// in its sequence ("" for a row without a true-valued id, which never pairs).
std::string id_text(PyObject* row, const MergeKeys& keys) {
  if (!PyDict_Check(row)) return {};
  PyObject* id = PyDict_GetItemWithError(row, keys.session_id);
  if (id == nullptr) {
    cpy::check_no_error();
    return {};
  }
  if (!cpy::truthy(id)) return {};
  JsonText text;
  write_json(id, text);
  std::string out;
  text.stream([&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

struct Keyed {
  std::string key;  // id text + '\n' + occurrence; empty for an unkeyed row
  PyObject* row;    // borrowed from a list that merge_rows owns
};

std::vector<Keyed> keyed_rows(PyObject* fast, const MergeKeys& keys) {
  std::vector<Keyed> out;
  std::unordered_map<std::string, int> seen;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(fast, i);
    std::string id = id_text(row, keys);
    if (!id.empty()) id += '\n' + std::to_string(seen[id]++);
    out.push_back({std::move(id), row});
  }
  return out;
}

std::unordered_map<std::string, PyObject*> index_of(const std::vector<Keyed>& rows) {
  std::unordered_map<std::string, PyObject*> out;
  for (const Keyed& row : rows) {
    if (!row.key.empty()) out.emplace(row.key, row.row);
  }
  return out;
}

PyObject* find(const std::unordered_map<std::string, PyObject*>& index, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

bool equal(PyObject* a, PyObject* b) { return a == b || check_status(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

// closed 2, stale 1, open 0.
int state_rank(PyObject* row, const MergeKeys& keys) {
  if (cpy::truthy(cpy::lenient_get(row, keys.ended_at).get())) return 2;
  if (cpy::truthy(cpy::lenient_get(row, keys.stale).get())) return 1;
  return 0;
}

// A shallow copy of the mapping without `flushed`.
Ref without_flushed(PyObject* row, const MergeKeys& keys) {
  Ref copy = cpy::call(reinterpret_cast<PyObject*>(&PyDict_Type), {row});
  if (PyDict_DelItem(copy.get(), keys.flushed) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw cpy::PyError{};
    PyErr_Clear();
  }
  return copy;
}

// The version of a row that both sides changed.
PyObject* resolve(PyObject* mine, PyObject* theirs, const MergeKeys& keys) {
  const int mine_rank = state_rank(mine, keys);
  const int their_rank = state_rank(theirs, keys);
  if (mine_rank != their_rank) return mine_rank > their_rank ? mine : theirs;
  if (equal(without_flushed(mine, keys).get(), without_flushed(theirs, keys).get())) {
    return cpy::truthy(cpy::lenient_get(mine, keys.flushed).get()) ? mine : theirs;
  }
  return theirs;
}

bool is_own(PyObject* row, PyObject* own_id, const MergeKeys& keys) {
  if (own_id == nullptr || !PyUnicode_Check(own_id) || PyUnicode_GET_LENGTH(own_id) == 0) return false;
  Ref id = cpy::lenient_get(row, keys.session_id);
  return PyUnicode_Check(id.get()) && equal(id.get(), own_id);
}

}  // namespace

Ref merge_rows(PyObject* mine, PyObject* base, PyObject* theirs, PyObject* own_id, const MergeKeys& keys) {
  // Lists of our own, holding every row: the comparisons run Python code, which may change the
  // sequences it was given.
  Ref mine_fast = check(PySequence_List(mine));
  Ref base_fast = check(PySequence_List(base));
  Ref theirs_fast = check(PySequence_List(theirs));
  const std::vector<Keyed> mine_rows = keyed_rows(mine_fast.get(), keys);
  const std::vector<Keyed> base_rows = keyed_rows(base_fast.get(), keys);
  const std::vector<Keyed> their_rows = keyed_rows(theirs_fast.get(), keys);
  const auto mine_index = index_of(mine_rows);
  const auto base_index = index_of(base_rows);
  const auto their_index = index_of(their_rows);

  // Rows only mine holds, each group waiting for the next row of mine that theirs holds.
  std::unordered_map<std::string, std::vector<PyObject*>> before;
  std::vector<PyObject*> pending;
  for (const Keyed& row : mine_rows) {
    if (!row.key.empty() && find(their_index, row.key) != nullptr) {
      if (!pending.empty()) before[row.key] = std::exchange(pending, {});
      continue;
    }
    PyObject* base_row = row.key.empty() ? nullptr : find(base_index, row.key);
    // Removed there (trimmed by another writer) and unchanged here: stays removed.
    if (base_row != nullptr && !is_own(row.row, own_id, keys) && equal(row.row, base_row)) continue;
    pending.push_back(row.row);
  }

  Ref merged = check(PyList_New(0));  // its rows are held by the three lists above
  const auto put = [&](PyObject* row) { check_status(PyList_Append(merged.get(), row)); };
  for (const Keyed& their : their_rows) {
    if (auto waiting = before.find(their.key); waiting != before.end()) {
      for (PyObject* row : waiting->second) put(row);
    }
    PyObject* my_row = find(mine_index, their.key);
    PyObject* base_row = find(base_index, their.key);
    if (my_row == nullptr) {
      // Added there, or changed there: kept. Removed here and unchanged there: dropped.
      if (base_row == nullptr || !equal(their.row, base_row)) put(their.row);
      continue;
    }
    // This process's own row, or one unchanged there since this process read it: ours.
    if (is_own(my_row, own_id, keys) || (base_row != nullptr && equal(their.row, base_row))) {
      put(my_row);
    } else if (base_row != nullptr && equal(my_row, base_row)) {
      put(their.row);
    } else {
      put(resolve(my_row, their.row, keys));
    }
  }
  for (PyObject* row : pending) put(row);
  return merged;
}

}  // namespace rg::store
