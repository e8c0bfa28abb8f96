// format_panel_logs: the newest _MAX_LOG_LINES panel records as text lines, "time level
// message" each, stripped, joined by "\n", then passed through the module's sanitize_log_text.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "cpy/call.hpp"
#include "cpy/error.hpp"
#include "cpy/guard.hpp"
#include "frame/members.gen.hpp"
#include "frame/state.hpp"
#include "text/char_classes.hpp"
#include "timeutil/local_time.hpp"

namespace rg {
namespace {

using cpy::check;
using cpy::Ref;

// One record's parts, in text form.
struct PanelLine {
  std::array<char, timeutil::kDateTimeTextLength> time{};
  std::size_t time_length = 0;  // 0: no time text
  Ref level;                    // str(level); null stands for "INFO"
  Ref message;                  // str(message); null stands for ""
};

// The local time text of a time stamp into `out`; returns its length, 0 when the stamp is no
// number (float() raises an ordinary error; an interrupt passes) or has no local date and time.
std::size_t read_time_text(PyObject* stamp, timeutil::LocalTimes& local_times, char* out) {
  double seconds = 0.0;
  if (cpy::truthy(stamp)) {
    Ref number;
    const bool read = cpy::guard_ordinary([&] { number = check(PyNumber_Float(stamp)); }, [](PyObject*) {});
    if (!read) return 0;
    seconds = PyFloat_AS_DOUBLE(number.get());
  }
  const std::optional<timeutil::LocalDateTime> local = local_times.from_timestamp(seconds);
  if (!local) return 0;
  timeutil::format_date_time(*local, out);
  return timeutil::kDateTimeTextLength;
}

// str(value) when value is true-valued, else null.
Ref text_form_if_true(PyObject* value) {
  if (!cpy::truthy(value)) return Ref();
  Ref text = check(PyObject_Str(value));
  cpy::check_status(PyUnicode_READY(text.get()));
  return text;
}

// Reads a record's time stamp, level and message, in that order. A record without get()
// raises the interpreter's AttributeError, as record.get(...) does.
PanelLine read_line(PyObject* record, const ModuleState& st, timeutil::LocalTimes& local_times) {
  PanelLine line;
  Ref stamp = cpy::lenient_get(record, st.timestamp);
  line.time_length = read_time_text(stamp.get(), local_times, line.time.data());
  Ref level = cpy::lenient_get(record, st.level);
  line.level = text_form_if_true(level.get());
  Ref message = cpy::lenient_get(record, st.message);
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
  while (out.size() > line_start && text::is_space(out.back())) out.pop_back();
  auto first = out.begin() + static_cast<std::ptrdiff_t>(line_start);
  auto kept = std::find_if(first, out.end(), [](Char c) { return !text::is_space(c); });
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
  return std::max<Py_ssize_t>(cpy::getattr_ssize(module, state_of(module).max_log_lines_const), 0);
}

}  // namespace

PyObject* format_panel_logs(PyObject* module, const ModuleState& st, PyObject* records) {
  // The newest records in a list of their own, as the interpreter's slice. Python code run
  // below (get(), str(), float()) can still reach that list (gc.get_referrers) and change it,
  // so its size is read at each step, as the interpreter's loop does, and each record is held
  // while it is read.
  Ref rows = check(PySequence_List(records));
  const Py_ssize_t limit = newest_limit(module);
  const Py_ssize_t total = PyList_GET_SIZE(rows.get());
  cpy::check_status(PyList_SetSlice(rows.get(), 0, total - std::min(limit, total), nullptr));
  std::vector<PanelLine> lines;
  lines.reserve(static_cast<std::size_t>(PyList_GET_SIZE(rows.get())));
  timeutil::LocalTimes local_times;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
    Ref record = Ref::borrow(PyList_GET_ITEM(rows.get(), i));
    lines.push_back(read_line(record.get(), st, local_times));
  }

  const int kind = widest_kind(lines);
  Ref joined = kind == PyUnicode_1BYTE_KIND   ? join_lines<Py_UCS1>(lines, kind)
               : kind == PyUnicode_2BYTE_KIND ? join_lines<Py_UCS2>(lines, kind)
                                              : join_lines<Py_UCS4>(lines, kind);
  Ref sanitize = cpy::getattr(module, st.member.sanitize_log_text);
  return cpy::call(sanitize.get(), {joined.get()}).release();
}

}  // namespace rg
