// Module frame: multi-phase initialisation, module state, constants and the UsageTracker
// class, created by calling the host base's own metaclass.
#include <Python.h>

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "host/ref.hpp"

namespace rg {
namespace {

using host::check;
using host::check_status;
using host::Ref;

constexpr const char kModuleDoc[] =
    "Local-first Velmor usage tracking (opens + session runtime).\n"
    "\n"
    "Records process start and close only (no periodic heartbeat).  Pending rows\n"
    "are flushed to ``POST /api/usage`` in a background thread at startup and\n"
    "again on shutdown.  The JSON body is AES-256-GCM encrypted before upload.\n"
    "\n"
    "Session logs from the in-app logging panel are attached on a clean close.\n"
    "Telemetry never includes PHI by policy: paths and emails are redacted, and\n"
    "the payload is size-capped.  Client IP is captured server-side, never sent\n"
    "by the app.\n";

constexpr const char kTrackerDoc[] = "Record local open/close sessions and flush them to the usage endpoint.";

// The three redaction patterns, exactly as the host compiles them.
constexpr const char kPathPattern[] = R"RE((?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+)RE";
constexpr const char kEmailPattern[] = R"RE(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)RE";
// The first group of four is followed by at least two more, so "AB12-CD34-EF56" matches but
// "AB12-CD34" does not.
constexpr const char kTokenishPattern[] = R"RE(\b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b)RE";
// sizeof counts the closing NUL, hence the minus one. A pattern changed on purpose needs its
// length changed here too, or the build stops.
static_assert(sizeof(kPathPattern) - 1 == 56 && sizeof(kEmailPattern) - 1 == 52 && sizeof(kTokenishPattern) - 1 == 41,
              "pattern texts must stay exactly as the host compiles them");

// PyMethodDef holds every function as a PyCFunction, whatever its real signature. The step through
// void (*)(void) keeps compilers from warning about a cast between unlike function types.
#define RG_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// Tells the interpreter to pass an argument array, a positional count and a tuple of keyword
// names, which is the RG_ENTRY signature. The cast in RG_FASTCALL hides any mismatch from the
// compiler, so flags and signature must change together.
constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// Module functions, in the order they are defined.
PyMethodDef module_functions[] = {
    {"_utcnow_iso", RG_FASTCALL(utcnow_iso), kFastKw, "_utcnow_iso()\n--\n\n"},
    {"_local_tz_offset", RG_FASTCALL(local_tz_offset), kFastKw, "_local_tz_offset()\n--\n\n"},
    {"_usage_url", RG_FASTCALL(usage_url), kFastKw, "_usage_url(validate_url)\n--\n\n"},
    {"sanitize_log_text", RG_FASTCALL(sanitize_log_text), kFastKw,
     "sanitize_log_text(text)\n--\n\nRedact paths, emails, and token-like strings from panel logs."},
    {"format_panel_logs", RG_FASTCALL(format_panel_logs), kFastKw,
     "format_panel_logs(records)\n--\n\nRender in-memory logger records the same way the logging panel stores them."},
    {"_duration_s", RG_FASTCALL(duration_s), kFastKw, "_duration_s(started_at, ended_at)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Chooses the wrapper that add_tracker_class puts around the native function, and so whether the
// instance is passed as args[0].
enum class MemberKind { method, static_method };
struct MemberDef {
  // The function object made from this entry keeps a pointer to it, not a copy, so the table must
  // outlive the class; static storage ensures that.
  PyMethodDef def;
  MemberKind kind;
};

// UsageTracker members, in the order they are defined.
MemberDef tracker_members[] = {
    {{"__init__", RG_FASTCALL(tracker_init), kFastKw, "__init__(self, app_context)\n--\n\n"}, MemberKind::method},
    {{"initialize", RG_FASTCALL(tracker_initialize), kFastKw, "initialize(self)\n--\n\n"}, MemberKind::method},
    {{"cleanup", RG_FASTCALL(tracker_cleanup), kFastKw, "cleanup(self)\n--\n\n"}, MemberKind::method},
    {{"_reload_flags", RG_FASTCALL(tracker_reload_flags), kFastKw, "_reload_flags(self)\n--\n\n"}, MemberKind::method},
    {{"_load_store", RG_FASTCALL(tracker_load_store), kFastKw, "_load_store(self)\n--\n\n"}, MemberKind::method},
    {{"_persist", RG_FASTCALL(tracker_persist), kFastKw, "_persist(self)\n--\n\n"}, MemberKind::method},
    {{"_persist_unlocked", RG_FASTCALL(tracker_persist_unlocked), kFastKw, "_persist_unlocked(self)\n--\n\n"},
     MemberKind::method},
    {{"_current_session", RG_FASTCALL(tracker_current_session), kFastKw, "_current_session(self)\n--\n\n"},
     MemberKind::method},
    {{"_close_stale_sessions", RG_FASTCALL(tracker_close_stale_sessions), kFastKw,
      "_close_stale_sessions(self)\n--\n\nMark sessions left open after a crash. Runtime is unknown without a close."},
     MemberKind::method},
    {{"_start_session", RG_FASTCALL(tracker_start_session), kFastKw, "_start_session(self)\n--\n\n"},
     MemberKind::method},
    {{"_capture_logs", RG_FASTCALL(tracker_capture_logs), kFastKw, "_capture_logs(self)\n--\n\n"}, MemberKind::method},
    {{"_spawn_flush", RG_FASTCALL(tracker_spawn_flush), kFastKw, "_spawn_flush(self, timeout)\n--\n\n"},
     MemberKind::method},
    {{"_flush", RG_FASTCALL(tracker_flush), kFastKw, "_flush(self, timeout=3.0, wait=False)\n--\n\n"},
     MemberKind::method},
    {{"_machine_id", RG_FASTCALL(tracker_machine_id), kFastKw, "_machine_id()\n--\n\n"}, MemberKind::static_method},
    {{"_token_fields", RG_FASTCALL(tracker_token_fields), kFastKw, "_token_fields()\n--\n\n"},
     MemberKind::static_method},
    {{"_app_version", RG_FASTCALL(tracker_app_version), kFastKw, "_app_version()\n--\n\n"},
     MemberKind::static_method},
    {{"_endpoint", RG_FASTCALL(tracker_endpoint), kFastKw, "_endpoint()\n--\n\n"}, MemberKind::static_method},
};

// Stores one owned reference per entry of RG_INTERNED_NAMES. The same list declares the fields and
// drives module_traverse and module_clear, so a name added there needs no other edit to be kept
// and freed.
void intern_names(ModuleState& st) {
#define RG_INTERN_NAME(member, text) st.member = host::intern(text).release();
  RG_INTERNED_NAMES(RG_INTERN_NAME)
#undef RG_INTERN_NAME
}

// `from velmor.core.base_component import ApplicationComponent, ComponentState`.
void import_host_framework(ModuleState& st) {
  st.application_component = host::import_from("velmor.core.base_component", "ApplicationComponent").release();
  st.component_state = host::import_from("velmor.core.base_component", "ComponentState").release();
}

// PyModule_AddObjectRef takes its own reference and leaves the caller's alone, so `value` gives up
// its own on return whether the call worked or failed.
void add(PyObject* module, const char* name, Ref value) {
  check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// Compiles through the host's re module with no flags. The pattern is a str, so \s and \b follow
// Unicode rules.
Ref compile_pattern(PyObject* re_module, const char* pattern) {
  Ref compile = host::getattr(re_module, "compile");
  Ref text = check(PyUnicode_FromString(pattern));
  return host::call(compile.get(), {text.get()});
}

// _USAGE_DIR (~/.velmor/usage) and _SESSIONS_FILE (its sessions.jsonl). When the home folder
// is unknown (HOME unset and the user not in the password database), loading goes on: both
// are None and the error is kept, to be raised again at their first use inside a guard.
void add_store_paths(PyObject* module, PyObject* pathlib, ModuleState& st) {
  Ref path_class = host::getattr(pathlib, "Path");
  // Taken without check(), because a failure here must be handled below instead of ending the
  // load.
  Ref home = Ref::steal(PyObject_CallMethod(path_class.get(), "home", nullptr));
  if (!home) {
    st.home_error = host::take_ordinary_error().release();  // anything else propagates
    add(module, "_USAGE_DIR", Ref::borrow(Py_None));
    add(module, "_SESSIONS_FILE", Ref::borrow(Py_None));
    return;
  }
  // The "/" operator of Path, called from C. Each temporary string lives until the end of its full
  // expression, so it outlasts the division that uses it.
  Ref velmor_dir = check(PyNumber_TrueDivide(home.get(), check(PyUnicode_FromString(".velmor")).get()));
  Ref usage_dir = check(PyNumber_TrueDivide(velmor_dir.get(), check(PyUnicode_FromString("usage")).get()));
  Ref sessions_file = check(PyNumber_TrueDivide(usage_dir.get(), check(PyUnicode_FromString("sessions.jsonl")).get()));
  // Moved only now, since the sessions file path above is built from usage_dir.
  add(module, "_USAGE_DIR", std::move(usage_dir));
  add(module, "_SESSIONS_FILE", std::move(sessions_file));
}

void add_constants(PyObject* module, ModuleState& st) {
  Ref logging = host::import_module("logging");
  Ref pathlib = host::import_module("pathlib");
  Ref re = host::import_module("re");
  // The returned reference is dropped at once; sys.modules keeps the module alive, and a failing
  // import shows at load rather than in the middle of a run.
  host::import_module("threading");  // its Thread and Lock are read at use
  host::import_module("platform");

  Ref module_name = host::getattr(module, "__name__");
  Ref get_logger = host::getattr(logging.get(), "getLogger");
  add(module, "log", host::call(get_logger.get(), {module_name.get()}));

  add_store_paths(module, pathlib.get(), st);

  add(module, "_MAX_STORED", check(PyLong_FromLong(200)));
  Ref startup_timeout = check(PyFloat_FromDouble(3.0));
  // Takes a second reference for the state before the move below gives up the first. Rebinding
  // _STARTUP_FLUSH_TIMEOUT later leaves this value unchanged, just as a Python default argument is
  // evaluated once.
  st.flush_default_timeout = Ref::borrow(startup_timeout.get()).release();
  add(module, "_STARTUP_FLUSH_TIMEOUT", std::move(startup_timeout));
  // end_run reads this from the module at each cleanup, so a value rebound by the host takes
  // effect there, unlike the default kept in the state above.
  add(module, "_SHUTDOWN_FLUSH_TIMEOUT", check(PyFloat_FromDouble(2.0)));
  add(module, "_MAX_LOG_CHARS", check(PyLong_FromLong(48000)));
  add(module, "_MAX_LOG_LINES", check(PyLong_FromLong(400)));
  add(module, "_PATH_RE", compile_pattern(re.get(), kPathPattern));
  add(module, "_EMAIL_RE", compile_pattern(re.get(), kEmailPattern));
  add(module, "_TOKENISH_RE", compile_pattern(re.get(), kTokenishPattern));
}

// Walks the table up to its null-name entry. The lifecycle code calls _utcnow_iso and _duration_s
// as attributes of the module, so they must be present under exactly these names.
void add_functions(PyObject* module, PyObject* module_name) {
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    // The module is passed as the function's self, which is how each entry point gets the `module`
    // argument that state_of needs. The last argument becomes the function's __module__.
    add(module, def->ml_name, check(PyCFunction_NewEx(def, module, module_name)));
  }
}

// Builds the class namespace from native functions bound to the module and calls the
// metaclass of ApplicationComponent, so an abstract host base (or any metaclass) is honoured.
void add_tracker_class(PyObject* module, PyObject* module_name, ModuleState& st) {
  Ref ns = check(PyDict_New());
  // Set by hand because no Python class body runs here; otherwise type would take the name from
  // whichever Python frame is doing the import.
  check_status(PyDict_SetItemString(ns.get(), "__module__", module_name));
  check_status(PyDict_SetItemString(ns.get(), "__qualname__", check(PyUnicode_FromString("UsageTracker")).get()));
  check_status(PyDict_SetItemString(ns.get(), "__doc__", check(PyUnicode_FromString(kTrackerDoc)).get()));
  for (MemberDef& member : tracker_members) {
    Ref function = check(PyCFunction_NewEx(&member.def, module, module_name));
    // A built-in function does not bind to an instance when it is read from a class. The
    // instance-method wrapper adds that step: tracker._flush(2.0) reaches tracker_flush with args
    // = [tracker, 2.0] and nargs = 2. The static wrapper passes the arguments on with nothing
    // added.
    Ref wrapped = member.kind == MemberKind::method ? check(PyInstanceMethod_New(function.get()))
                                                    : check(PyStaticMethod_New(function.get()));
    check_status(PyDict_SetItemString(ns.get(), member.def.ml_name, wrapped.get()));
  }
  Ref bases = check(PyTuple_Pack(1, st.application_component));
  Ref name = check(PyUnicode_FromString("UsageTracker"));
  // A borrowed reference, kept alive by the base class that the state owns.
  PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(st.application_component));
  Ref cls = host::call(metaclass, {name.get(), bases.get(), ns.get()});
  // tracker_init passes this reference to super(), so construction keeps working even if the
  // module's UsageTracker name is rebound.
  st.tracker_class = Ref::borrow(cls.get()).release();
  add(module, "UsageTracker", std::move(cls));
}

// The order matters: the framework import must come before the class, which needs
// ApplicationComponent as its base. On failure the state may be half filled; the interpreter
// zeroes it before this runs, so the fields not reached are null and module_clear can still run
// over it.
int module_exec(PyObject* module) {
  PyObject* result = host::entry([&]() -> PyObject* {
    ModuleState& st = state_of(module);
    intern_names(st);
    st.empty_text = check(PyUnicode_FromString("")).release();
    Ref module_name = host::getattr(module, "__name__");
    import_host_framework(st);
    add_constants(module, st);
    add_functions(module, module_name.get());
    add_tracker_class(module, module_name.get(), st);
    Py_RETURN_NONE;
  });
  // A null result means that a Python error is already set, and -1 passes it on to the import.
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// Reports the owned references to the cycle collector. The state holds the class, the class holds
// its functions, and each function holds the module, so reference counts alone would never free
// them. A new field outside RG_INTERNED_NAMES must be added here and in module_clear.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  Py_VISIT(st->application_component);
  Py_VISIT(st->component_state);
  Py_VISIT(st->tracker_class);
  Py_VISIT(st->empty_text);
  Py_VISIT(st->flush_default_timeout);
  Py_VISIT(st->home_error);
#define RG_VISIT_NAME(member, text) Py_VISIT(st->member);
  RG_INTERNED_NAMES(RG_VISIT_NAME)
#undef RG_VISIT_NAME
  return 0;
}

// Py_CLEAR nulls each field before dropping the reference, so code run by a destructor never sees
// a dangling pointer and a second call does nothing.
int module_clear(PyObject* module) {
  ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  Py_CLEAR(st->application_component);
  Py_CLEAR(st->component_state);
  Py_CLEAR(st->tracker_class);
  Py_CLEAR(st->empty_text);
  Py_CLEAR(st->flush_default_timeout);
  Py_CLEAR(st->home_error);
#define RG_CLEAR_NAME(member, text) Py_CLEAR(st->member);
  RG_INTERNED_NAMES(RG_CLEAR_NAME)
#undef RG_CLEAR_NAME
  return 0;
}

// Releases what is left when the collector has not cleared the module first; fields already
// cleared are null and are skipped.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// With an exec slot and no create slot, the interpreter makes the module object itself and then
// runs module_exec on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The state size gives each module object its own ModuleState. The methods field is null because
// add_functions creates the functions during exec.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "running_guard",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace rg

// Returns the definition, not a finished module, which is what selects multi-phase initialisation.
// The import system finds this function by name, so the part after PyInit_ must match the module's
// name.
PyMODINIT_FUNC PyInit_running_guard() { return PyModuleDef_Init(&rg::module_def); }
