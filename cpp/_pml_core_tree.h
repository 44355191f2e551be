// Filter trees from Python: dicts of AND, OR and NOT over [field, op, value]
// leaves, read into the reader's RawFilterNode with their values typed.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "varnell_reader.h"

namespace py = pybind11;

// A leaf value that is a count of 100 ns ticks: a FILETIME for the timestamp,
// a length for the duration (Python: _pml_core.Ticks(n)). The expression
// parser hands over the times it has worked out this way, exactly.
struct Ticks {
    explicit Ticks(int64_t v) : value(v) {}
    int64_t value;
};

// ValueError (or the binding's cast errors) for a tree that is not well formed.
RawFilterNode parse_filter_tree(py::handle obj, int depth = 1);

// Registers Ticks.
void bind_filter_values(py::handle scope);
