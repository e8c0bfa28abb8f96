// Merging the session rows of several processes that share one usage store. A writer holds
// the store's inter-process lock, reads what is stored now ("theirs"), and merges it with its
// own rows ("mine") against the rows as they were when it last read or wrote the store
// ("base"): a three-way merge by session_id.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"

namespace rg::store {

// The row keys the merge reads.
struct MergeKeys {
  PyObject* session_id;
  PyObject* ended_at;
  PyObject* stale;
  PyObject* flushed;
};

// The merged rows, a new list, for three sequences of rows (`base` and `theirs` hold mappings
// with a true-valued session_id, as loading gives them; `mine` may hold anything).
// - A row that only one side changed since `base` is taken from that side; a row added on one
//   side is kept; a row that one side removed and the other left unchanged is dropped.
// - The row whose session_id is `own_id` (this process's own run) is taken from `mine`.
// - A row both sides changed is taken by state: closed over stale over open, so a closed row
//   never goes back; in one state, the version marked flushed when the two differ only in
//   `flushed`, else theirs (only a run's owner changes its row within a state).
// Order: theirs' order, with rows that only `mine` holds placed before the next row of `mine`
// that theirs holds (so this run's new row goes last). Duplicate ids pair up in order.
cpy::Ref merge_rows(PyObject* mine, PyObject* base, PyObject* theirs, PyObject* own_id, const MergeKeys& keys);

}  // namespace rg::store
