/*
 * Exposes the text renderer to Python as a writer that is configured once and then renders any
 * number of Arrow record batches to bytes. Each render checks and prepares the batch with the
 * interpreter lock held, releases the lock to fill a text buffer, and takes it again to copy the
 * text into a bytes object. The buffer goes back to the writer afterwards, under a mutex, since
 * several threads may render with one writer at once.
 */
#include "_pml_core_text.h"

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "_pml_core_capsule.h"
#include "pml_text.h"

namespace {

TextFormat format_named(const std::string& name) {
    if (name == "csv") return TextFormat::CSV;
    if (name == "jsonl") return TextFormat::JSONL;
    if (name == "cells") return TextFormat::CELLS;
    if (name == "timesketch") return TextFormat::TIMESKETCH;
    throw py::value_error("unknown text format '" + name + "': use csv, jsonl, timesketch or cells");
}

// The writer, and the buffer of its last render kept for the next: the fresh
// pages of a batch's tens of megabytes cost more to fault in than to fill.
class PyTextWriter {
public:
    explicit PyTextWriter(TextOptions options) : writer_(std::move(options)) {}

    py::bytes header(const std::vector<std::string>& names) const { return py::bytes(writer_.header(names)); }

    py::bytes render(py::handle batch) {
        if (!py::hasattr(batch, "__arrow_c_array__"))
            throw py::type_error("render() takes an Arrow record batch (an object with __arrow_c_array__)");
        // Held until render returns, so the Arrow memory outlives the part that runs without the
        // interpreter lock.
        const py::tuple capsules = batch.attr("__arrow_c_array__")().cast<py::tuple>();
        if (capsules.size() != 2) throw py::type_error("__arrow_c_array__ gave no (schema, array) pair");
        const auto& schema = capsule_struct<ArrowSchema>(capsules[0], "arrow_schema");
        const auto& array = capsule_struct<ArrowArray>(capsules[1], "arrow_array");
        TextBatch prepared = [&] {
            try {
                return writer_.prepare(schema, array);
            } catch (const UnsupportedColumn& e) {
                throw py::type_error(e.what());
            }
        }();
        std::unique_ptr<TextBuffer> text;
        {
            std::lock_guard<std::mutex> lock(spare_lock_);  // renders on other threads take their own
            text = std::move(spare_);
        }
        // spare_ is empty on the first render, while another thread has the buffer, and after a
        // large one was let go.
        if (!text) text = std::make_unique<TextBuffer>();
        text->clear();
        {
            py::gil_scoped_release release;
            writer_.render(prepared, *text);
        }
        py::bytes out(text->data(), text->size());
        std::lock_guard<std::mutex> lock(spare_lock_);
        // Judged by capacity, since that is the memory held even if this text was short. When two
        // renders overlap, the later to finish replaces the other's buffer, so one at most is
        // kept.
        if (text->capacity() <= KEEP_MAX) spare_ = std::move(text);
        return out;
    }

private:
    static constexpr size_t KEEP_MAX = size_t(64) << 20;  // one batch's worth; larger ones are let go
    TextWriter writer_;
    std::mutex spare_lock_;
    std::unique_ptr<TextBuffer> spare_;
};

}  // namespace

void bind_text_writer(py::handle scope) {
    py::class_<PyTextWriter>(scope, "TextWriter")
        .def(py::init([](const std::string& format, int tz_offset_seconds, std::vector<std::string> json_columns,
                         bool csv_safe, bool terminal, std::vector<int> widths, std::vector<bool> right) {
                 TextOptions o;
                 o.format = format_named(format);
                 o.tz_offset_seconds = tz_offset_seconds;
                 o.json_columns = std::move(json_columns);
                 o.csv_safe = csv_safe;
                 o.terminal = terminal;
                 if (!widths.empty() && o.format != TextFormat::CELLS)
                     throw py::value_error("widths align the cells of a table: give format 'cells'");
                 o.widths = std::move(widths);
                 o.right = std::move(right);
                 // The mutex makes the writer immovable, so it is built in place on the heap and
                 // handed over by pointer.
                 return std::make_unique<PyTextWriter>(std::move(o));
             }),
             py::arg("format"), py::arg("tz_offset_seconds") = 0, py::arg("json_columns") = std::vector<std::string>(),
             py::arg("csv_safe") = true, py::arg("terminal") = false, py::arg("widths") = std::vector<int>(),
             py::arg("right") = std::vector<bool>())
        .def("header", &PyTextWriter::header, py::arg("names"))
        .def("render", &PyTextWriter::render, py::arg("batch"));
}
