#include "_pml_core_text.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "pml_text.h"

namespace {

TextFormat format_named(const std::string& name) {
    if (name == "csv") return TextFormat::CSV;
    if (name == "jsonl") return TextFormat::JSONL;
    if (name == "cells") return TextFormat::CELLS;
    throw py::value_error("unknown text format '" + name + "': use csv, jsonl or cells");
}

// The structure a capsule of the Arrow PyCapsule protocol holds. The capsule
// keeps owning it: the batch is read, never moved out.
template <class T>
const T& capsule_struct(py::handle capsule, const char* name) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (!p) throw py::error_already_set();
    if (!p->release) throw py::value_error(std::string("the ") + name + " capsule was already consumed");
    return *p;
}

py::bytes render(const TextWriter& w, py::handle batch) {
    if (!py::hasattr(batch, "__arrow_c_array__"))
        throw py::type_error("render() takes an Arrow record batch (an object with __arrow_c_array__)");
    const py::tuple capsules = batch.attr("__arrow_c_array__")().cast<py::tuple>();
    if (capsules.size() != 2) throw py::type_error("__arrow_c_array__ gave no (schema, array) pair");
    const auto& schema = capsule_struct<ArrowSchema>(capsules[0], "arrow_schema");
    const auto& array = capsule_struct<ArrowArray>(capsules[1], "arrow_array");
    TextBatch prepared = [&] {
        try {
            return w.prepare(schema, array);
        } catch (const UnsupportedColumn& e) {
            throw py::type_error(e.what());
        }
    }();
    std::string text;
    {
        py::gil_scoped_release release;
        w.render(prepared, text);
    }
    return py::bytes(text);
}

}  // namespace

void bind_text_writer(py::module_& m) {
    py::class_<TextWriter>(m, "_TextWriter")
        .def(py::init([](const std::string& format, int tz_offset_seconds, std::vector<std::string> json_columns,
                         bool csv_safe, bool terminal) {
                 TextOptions o;
                 o.format = format_named(format);
                 o.tz_offset_seconds = tz_offset_seconds;
                 o.json_columns = std::move(json_columns);
                 o.csv_safe = csv_safe;
                 o.terminal = terminal;
                 return TextWriter(std::move(o));
             }),
             py::arg("format"), py::arg("tz_offset_seconds") = 0, py::arg("json_columns") = std::vector<std::string>(),
             py::arg("csv_safe") = true, py::arg("terminal") = false)
        .def("header",
             [](const TextWriter& w, const std::vector<std::string>& names) { return py::bytes(w.header(names)); },
             py::arg("names"))
        .def("render", &render, py::arg("batch"));
}
