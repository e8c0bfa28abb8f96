// Code-point views of Python text, for the small text rules of the upload and time paths.
#pragma once

#include <Python.h>

#include <string>

#include "cpy/error.hpp"
#include "cpy/ref.hpp"

namespace rg::text {

// The code points of a Python str (subclasses included).
std::u32string code_points(PyObject* text);

// New exact Python str holding `points`.
cpy::Ref to_text(const std::u32string& points);

// str.strip() with no argument: white space as the interpreter defines it removed from both ends.
std::u32string strip(const std::u32string& points);

// New exact Python str: `text` stripped as str.strip() does.
cpy::Ref strip_text(PyObject* text);

}  // namespace rg::text
