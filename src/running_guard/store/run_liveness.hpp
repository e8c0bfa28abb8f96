// Which runs are live. A running tracker holds an exclusive lock on a file of its own run,
// "<usage folder>/running/<session_id>.lock"; the operating system releases it when the
// process ends, however it ends, so start-up can tell a run that is still going (in this
// process or another) from one that crashed.
#pragma once

#include <Python.h>

#include "cpy/ref.hpp"

namespace rg::store {

// Creates and locks the lock file of the run `session_id` under `usage_dir` (a path object,
// the folder existing). A new capsule that owns the lock: it is released when the capsule is
// collected, or by release_run. Nothing for an id that is not in canonical UUID form (no row
// started, or one made by the host). OSError when the file cannot be made or locked.
cpy::Ref hold_run_live(PyObject* usage_dir, PyObject* session_id);

// Ends a hold made by hold_run_live: removes the lock file, then releases the lock. Anything
// else, or a hold already released, is left alone.
void release_run(PyObject* hold);

// Whether the run `session_id` holds its lock now. Only ids in canonical UUID form (the ids
// this tracker makes) can be live. The lock file of a run found ended is removed. A lock file
// that cannot be opened or locked counts as not live, as a missing one does.
bool is_run_live(PyObject* usage_dir, PyObject* session_id);

// Removes the lock files under `usage_dir` whose runs have ended (left by a process that
// died before its row reached the store, say). OS errors end the sweep quietly.
void sweep_ended_runs(PyObject* usage_dir);

}  // namespace rg::store
