// Module frame: multi-phase initialisation, module state, constants and the UsageTracker
// class, created by calling the host base's own metaclass.
#include <Python.h>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/finalize_hold.hpp"
#include "cpy/guard.hpp"
#include "cpy/log.hpp"
#include "cpy/ref.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::check_status;
using cpy::Ref;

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

// The three redaction patterns, exactly as the interpreter compiles them.
constexpr const char kPathPattern[] = R"RE((?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+)RE";
constexpr const char kEmailPattern[] = R"RE(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)RE";
constexpr const char kTokenishPattern[] = R"RE(\b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b)RE";
static_assert(sizeof(kPathPattern) - 1 == 56 && sizeof(kEmailPattern) - 1 == 52 && sizeof(kTokenishPattern) - 1 == 41,
              "pattern texts must stay exactly as the interpreter compiles them");

// The interned names and the member table's parameter defaults.
void make_names_and_defaults(ModuleState& st) {
#define RG_INTERN_NAME(field, text) st.field = cpy::intern(text).release();
#define RG_INTERN_MEMBER(field, text) st.member.field = cpy::intern(text).release();
#define RG_MAKE_DEFAULT(field, make) st.defaults.field = check(make).release();
  RG_INTERNED_NAMES(RG_INTERN_NAME)
  RG_MEMBER_NAMES(RG_INTERN_MEMBER)
  RG_MEMBER_DEFAULTS(RG_MAKE_DEFAULT)
#undef RG_INTERN_NAME
#undef RG_INTERN_MEMBER
#undef RG_MAKE_DEFAULT
}

// `from velmor.core.base_component import ApplicationComponent, ComponentState`.
void import_host_framework(ModuleState& st) {
  st.application_component = cpy::import_from("velmor.core.base_component", "ApplicationComponent").release();
  st.component_state = cpy::import_from("velmor.core.base_component", "ComponentState").release();
}

void add(PyObject* module, const char* name, Ref value) {
  check_status(PyModule_AddObjectRef(module, name, value.get()));
}

Ref compile_pattern(PyObject* re_module, const char* pattern) {
  Ref compile = cpy::getattr(re_module, "compile");
  Ref text = check(PyUnicode_FromString(pattern));
  return cpy::call(compile.get(), {text.get()});
}

// _USAGE_DIR (~/.velmor/usage) and _SESSIONS_FILE (its sessions.jsonl). When the home folder
// is unknown (HOME unset and the user not in the password database), loading goes on: both
// are None and the error is kept, to be raised again at their first use inside a guard.
void add_store_paths(PyObject* module, PyObject* pathlib, ModuleState& st) {
  Ref path_class = cpy::getattr(pathlib, "Path");
  Ref home = Ref::steal(PyObject_CallMethod(path_class.get(), "home", nullptr));
  if (!home) {
    st.home_error = cpy::take_ordinary_error().release();  // anything else propagates
    add(module, "_USAGE_DIR", Ref::borrow(Py_None));
    add(module, "_SESSIONS_FILE", Ref::borrow(Py_None));
    return;
  }
  Ref velmor_dir = check(PyNumber_TrueDivide(home.get(), check(PyUnicode_FromString(".velmor")).get()));
  Ref usage_dir = check(PyNumber_TrueDivide(velmor_dir.get(), check(PyUnicode_FromString("usage")).get()));
  Ref sessions_file = check(PyNumber_TrueDivide(usage_dir.get(), check(PyUnicode_FromString("sessions.jsonl")).get()));
  add(module, "_USAGE_DIR", std::move(usage_dir));
  add(module, "_SESSIONS_FILE", std::move(sessions_file));
}

void add_constants(PyObject* module, ModuleState& st) {
  Ref logging = cpy::import_module("logging");
  Ref pathlib = cpy::import_module("pathlib");
  Ref re = cpy::import_module("re");
  cpy::import_module("threading");  // its Thread and Lock are read at use
  cpy::import_module("platform");

  Ref module_name = cpy::getattr(module, "__name__");
  Ref get_logger = cpy::getattr(logging.get(), "getLogger");
  add(module, "log", cpy::call(get_logger.get(), {module_name.get()}));

  add_store_paths(module, pathlib.get(), st);

  add(module, "_MAX_STORED", check(PyLong_FromLong(200)));
  add(module, "_STARTUP_FLUSH_TIMEOUT", check(PyFloat_FromDouble(3.0)));
  add(module, "_SHUTDOWN_FLUSH_TIMEOUT", check(PyFloat_FromDouble(2.0)));
  add(module, "_MAX_LOG_CHARS", check(PyLong_FromLong(48000)));
  add(module, "_MAX_LOG_LINES", check(PyLong_FromLong(400)));
  // Kept in the state too: sanitize_log_text serves these natively, and a pattern the host
  // puts in their place through its own sub().
  struct {
    const char* name;
    const char* text;
    PyObject*& field;
  } const patterns[] = {{"_PATH_RE", kPathPattern, st.path_re},
                        {"_EMAIL_RE", kEmailPattern, st.email_re},
                        {"_TOKENISH_RE", kTokenishPattern, st.tokenish_re}};
  for (const auto& pattern : patterns) {
    Ref compiled = compile_pattern(re.get(), pattern.text);
    pattern.field = Ref::borrow(compiled.get()).release();
    add(module, pattern.name, std::move(compiled));
  }
}

void add_functions(PyObject* module, PyObject* module_name) {
  for (PyMethodDef* def = frame::module_functions; def->ml_name != nullptr; ++def) {
    add(module, def->ml_name, check(PyCFunction_NewEx(def, module, module_name)));
  }
}

// The interpreter's exit waits for the host calls under way on the tracker's daemon threads
// (see cpy/finalize_hold.hpp) before it ends those threads.
void add_exit_wait(PyObject* module, PyObject* module_name) {
  Ref wait = check(PyCFunction_NewEx(&frame::helpers::wait_for_host_calls, module, module_name));
  cpy::register_finalize_wait(wait.get());
}

// Builds the class namespace from native functions bound to the module and calls the
// metaclass of ApplicationComponent, so an abstract host base (or any metaclass) is honoured.
void add_tracker_class(PyObject* module, PyObject* module_name, ModuleState& st) {
  Ref ns = check(PyDict_New());
  check_status(PyDict_SetItemString(ns.get(), "__module__", module_name));
  Ref name = cpy::str(frame::class_name);
  check_status(PyDict_SetItemString(ns.get(), "__qualname__", name.get()));
  check_status(PyDict_SetItemString(ns.get(), "__doc__", cpy::str(frame::class_doc).get()));
  for (std::size_t i = 0; i < frame::class_member_count; ++i) {
    frame::ClassMember& member = frame::class_members[i];
    Ref function = check(PyCFunction_NewEx(&member.def, module, module_name));
    Ref wrapped =
        member.is_static ? check(PyStaticMethod_New(function.get())) : check(PyInstanceMethod_New(function.get()));
    check_status(PyDict_SetItemString(ns.get(), member.def.ml_name, wrapped.get()));
  }
  Ref bases = check(PyTuple_Pack(1, st.application_component));
  PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(st.application_component));
  Ref cls = cpy::call(metaclass, {name.get(), bases.get(), ns.get()});
  st.tracker_class = Ref::borrow(cls.get()).release();
  check_status(PyModule_AddObjectRef(module, frame::class_name, cls.get()));
}

}  // namespace

// _wait_for_host_calls(): the atexit callback of add_exit_wait.
PyObject* wait_for_host_calls(PyObject* module, const ModuleState& /*st*/) {
  if (const int left = cpy::wait_for_finalize_holds(); left > 0) {
    // The thread may be ended inside the host call: worth a line when an exit goes wrong.
    const Ref count = check(PyLong_FromLong(left));
    cpy::log_message(module, cpy::Level::debug, "Exit went on with %s tracker calls into the host under way",
                     {count.get()});
  }
  Py_RETURN_NONE;
}

namespace {

int module_exec(PyObject* module) {
  PyObject* result = cpy::entry([&]() -> PyObject* {
    ModuleState& st = state_of(module);
    make_names_and_defaults(st);
    st.empty_text = check(PyUnicode_FromString("")).release();
    Ref module_name = cpy::getattr(module, "__name__");
    import_host_framework(st);
    add_constants(module, st);
    add_functions(module, module_name.get());
    add_tracker_class(module, module_name.get(), st);
    add_exit_wait(module, module_name.get());
    Py_RETURN_NONE;
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  int status = 0;
  for_each_reference(*st, [&](PyObject*& field) {
    if (status == 0 && field != nullptr) status = visit(field, arg);
  });
  return status;
}

int module_clear(PyObject* module) {
  ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
  if (st == nullptr) return 0;
  for_each_reference(*st, [](PyObject*& field) { Py_CLEAR(field); });
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "running_guard", kModuleDoc,   sizeof(ModuleState), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

}  // namespace
}  // namespace rg

PyMODINIT_FUNC PyInit_running_guard() { return PyModuleDef_Init(&rg::module_def); }
