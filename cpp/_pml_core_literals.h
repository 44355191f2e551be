// The literal matcher's Python face: LiteralMatcher, built from (column, text,
// kind, group) patterns, matching Arrow text arrays (__arrow_c_array__).
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_literal_matcher(py::handle scope);
