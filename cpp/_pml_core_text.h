// The text renderer's Python face: _TextWriter, which renders Arrow record
// batches (any object with __arrow_c_array__) as CSV, JSON Lines or table cells.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_text_writer(py::handle scope);
