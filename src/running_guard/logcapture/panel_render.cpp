// format_panel_logs: the newest _MAX_LOG_LINES panel records as text lines, "time level
// message" each, stripped, joined by "\n", then passed through the module's sanitize_log_text.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/entry_points.hpp"
#include "core/state.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/error.hpp"
#include "host/guard.hpp"
#include "logcapture/char_classes.hpp"
#include "timeutil/local_time.hpp"

namespace rg {
namespace {

using host::check;
using host::Ref;

// One record's parts, in text form.
struct PanelLine {
  std::array<char, timeutil::kDateTimeTextLength> time{};
  std::size_t time_length = 0;  // 0: no time text
  Ref level;                    // str(level); null stands for "INFO"
  Ref message;                  // str(message); null stands for ""
};

// The local time text of a time stamp into `out`; returns its length, 0 when the stamp is no
// number (float() raises an ordinary error; an interrupt passes) or has no local date and time.
std::size_t read_time_text(PyObject* stamp, char* out) {
  double seconds = 0.0;
  if (host::truthy(stamp)) {
    Ref number;
    const bool read = host::guard_ordinary([&] { number = check(PyNumber_Float(stamp)); }, [](PyObject*) {});
    if (!read) return 0;
    seconds = PyFloat_AS_DOUBLE(number.get());
  }
  const std::optional<timeutil::LocalDateTime> local = timeutil::local_from_timestamp(seconds);
  if (!local) return 0;
  timeutil::format_date_time(*local, out);
  return timeutil::kDateTimeTextLength;
}

// str(value) when value is true-valued, else null.
Ref text_form_if_true(PyObject* value) {
  if (!host::truthy(value)) return Ref();
  Ref text = check(PyObject_Str(value));
  host::check_status(PyUnicode_READY(text.get()));
  return text;
}

// Reads a record's time stamp, level and message, in that order. A record without get()
// raises the host's AttributeError, as record.get(...) does.
PanelLine read_line(PyObject* record, const ModuleState& st) {
  PanelLine line;
  Ref stamp = host::lenient_get(record, st.timestamp);
  line.time_length = read_time_text(stamp.get(), line.time.data());
  Ref level = host::lenient_get(record, st.level);
  line.level = text_form_if_true(level.get());
  Ref message = host::lenient_get(record, st.message);
  line.message = text_form_if_true(message.get());
  return line;
}

int widest_kind(const std::vector<PanelLine>& lines) {
  int kind = PyUnicode_1BYTE_KIND;
  for (const PanelLine& line : lines) {
    if (line.level) kind = std::max<int>(kind, PyUnicode_KIND(line.level.get()));
    if (line.message) kind = std::max<int>(kind, PyUnicode_KIND(line.message.get()));
  }
  return kind;
}

template <class Char>
void append_ascii(std::vector<Char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Appends a string whose kind is no wider than Char.
template <class Char>
void append_text(std::vector<Char>& out, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: {
      const Py_UCS1* units = PyUnicode_1BYTE_DATA(text);
      out.insert(out.end(), units, units + length);
      return;
    }
    case PyUnicode_2BYTE_KIND: {
      const Py_UCS2* units = PyUnicode_2BYTE_DATA(text);
      out.insert(out.end(), units, units + length);
      return;
    }
    default: {
      const Py_UCS4* units = PyUnicode_4BYTE_DATA(text);
      out.insert(out.end(), units, units + length);
      return;
    }
  }
}

// str.strip() of the line that starts at out[line_start] and runs to the end of `out`.
template <class Char>
void strip_line(std::vector<Char>& out, std::size_t line_start) {
  while (out.size() > line_start && logcapture::is_space(out.back())) out.pop_back();
  auto first = out.begin() + static_cast<std::ptrdiff_t>(line_start);
  auto kept = std::find_if(first, out.end(), [](Char c) { return !logcapture::is_space(c); });
  out.erase(first, kept);
}

// The lines joined by "\n", as an ordinary (canonical) string.
template <class Char>
Ref join_lines(const std::vector<PanelLine>& lines, int kind) {
  std::vector<Char> out;
  for (const PanelLine& line : lines) {
    if (&line != &lines.front()) out.push_back('\n');
    const std::size_t line_start = out.size();
    append_ascii(out, std::string_view(line.time.data(), line.time_length));
    out.push_back(' ');
    if (line.level) {
      append_text(out, line.level.get());
    } else {
      append_ascii(out, "INFO");
    }
    out.push_back(' ');
    if (line.message) append_text(out, line.message.get());
    strip_line(out, line_start);
  }
  // Finds the widest character kept (stripping may have dropped it).
  return check(PyUnicode_FromKindAndData(kind, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// How many of the newest records to render: _MAX_LOG_LINES as the module holds it now
// (negative counts as 0).
Py_ssize_t newest_limit(PyObject* module) {
  Ref value = host::getattr(module, state_of(module).max_log_lines_const);
  const Py_ssize_t limit = PyNumber_AsSsize_t(value.get(), nullptr);
  if (limit == -1) host::check_no_error();
  return std::max<Py_ssize_t>(limit, 0);
}

}  // namespace

RG_ENTRY(format_panel_logs) {
  return host::entry([&]() -> PyObject* {
    static const char* const names[] = {"records"};
    auto bound = host::bind("format_panel_logs", names, 1, args, nargs, kwnames);
    const ModuleState& st = state_of(module);

    // The newest records in a list of their own, as the host's slice. Host code run below
    // (get(), str(), float()) can still reach that list (gc.get_referrers) and change it, so
    // its size is read at each step, as the host's loop does, and each record is held while
    // it is read.
    Ref records = check(PySequence_List(bound[0]));
    const Py_ssize_t limit = newest_limit(module);
    const Py_ssize_t total = PyList_GET_SIZE(records.get());
    host::check_status(PyList_SetSlice(records.get(), 0, total - std::min(limit, total), nullptr));
    std::vector<PanelLine> lines;
    lines.reserve(static_cast<std::size_t>(PyList_GET_SIZE(records.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
      Ref record = Ref::borrow(PyList_GET_ITEM(records.get(), i));
      lines.push_back(read_line(record.get(), st));
    }

    const int kind = widest_kind(lines);
    Ref joined = kind == PyUnicode_1BYTE_KIND   ? join_lines<Py_UCS1>(lines, kind)
                 : kind == PyUnicode_2BYTE_KIND ? join_lines<Py_UCS2>(lines, kind)
                                                : join_lines<Py_UCS4>(lines, kind);
    Ref sanitize = host::getattr(module, st.sanitize_log_text_fn);
    return host::call(sanitize.get(), {joined.get()}).release();
  });
}

}  // namespace rg
