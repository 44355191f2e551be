// The Python objects of batch reading: texts as str, and the events of a
// batch as dictionaries built from the reader's rendered chunks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnell_reader.h"

namespace py = pybind11;

// Every text leaves as str. Bytes that are not valid UTF-8 (a lone surrogate
// in the capture, a single-byte string) show as \xNN escapes instead of making
// the whole call fail. A new reference.
PyObject* new_str(std::string_view s);
py::str to_str(std::string_view s);
void set_item(py::dict& d, const char* key, py::handle value);

// The events at the indices (the caller's list, and its values) as one
// dictionary each, fields in the order asked for after "event_index". The
// caller holds the reader open. Batches of pipeline_min events or more render
// on a second core while this thread builds the Python objects.
// With damaged, damaged events are left out and listed there instead.
// indices may be any object: its items are shared only where it is a list.
py::list event_dicts(const VarnellReader& reader, PyObject* indices, const std::vector<int64_t>& values,
                     const std::vector<std::string>& fields, int tz_offset_seconds,
                     std::vector<DamagedRecord>* damaged = nullptr);
