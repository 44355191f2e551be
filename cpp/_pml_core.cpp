// The Python face of the reader: module registration, the reader class and
// its argument and result conversion, the translation of native failures into
// Python exceptions, and the exported vocabulary. Dict building and filter
// trees are beside it (_pml_core_dicts, _pml_core_tree).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pml_arrow.h"
#include "pml_columns.h"
#include "pml_errors.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_regex.h"
#include "varnell_reader.h"
#include "_pml_core_dicts.h"
#include "_pml_core_literals.h"
#include "_pml_core_text.h"
#include "_pml_core_tree.h"

namespace py = pybind11;

namespace {

// A new list of ints.
py::list index_list(const std::vector<int64_t>& indices) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(indices.size()));
    if (!list) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(list);
    for (size_t i = 0; i < indices.size(); ++i) {
        PyObject* v = PyLong_FromLongLong(indices[i]);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

}  // namespace

// CaptureFailure reaches Python as VarnellReaderCore.Failure, a RuntimeError
// whose `kind` says what failed ("recoverable", "overlapping records", ...).
void register_failures(py::handle cls) {
    static PyObject* type = nullptr;
    type = PyErr_NewException("varnell._pml_core.CaptureFailure", PyExc_RuntimeError, nullptr);
    if (!type) throw py::error_already_set();
    cls.attr("Failure") = py::handle(type);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const CaptureFailure& e) {
            py::object error = py::reinterpret_borrow<py::object>(type)(e.what());
            error.attr("kind") = e.kind_name();
            PyErr_SetObject(type, error.ptr());
        }
    });
}

// The field vocabulary, for the Python layer to check names and conditions
// before reading: FIELDS lists (name, kind or None, filterable) in field id
// order; FIELD_ALIASES maps every accepted spelling (lower case) to its name;
// EVENT_CLASSES maps class names (lower case) to their numbers. Attributes of
// the class: the module's one public name is the class.
void export_vocabulary(py::handle m) {
    std::vector<std::pair<std::string, FieldMeta>> fields(pml_pre::field_registry().begin(),
                                                          pml_pre::field_registry().end());
    std::sort(fields.begin(), fields.end(),
              [](const auto& a, const auto& b) { return a.second.field_id < b.second.field_id; });
    py::list out;
    for (const auto& f : fields) {
        const std::string kind = f.second.kind;
        out.append(py::make_tuple(f.first, kind.empty() ? py::object(py::none()) : py::object(py::str(kind)),
                                  f.second.filterable));
    }
    m.attr("FIELDS") = out;
    py::dict aliases;
    for (const auto& a : pml_pre::field_name_aliases()) aliases[py::str(pml_pre::to_lower(a.first))] = a.second;
    m.attr("FIELD_ALIASES") = aliases;
    py::dict classes;
    for (const auto& c : pml_pre::event_class_name_to_value()) classes[py::str(pml_pre::to_lower(c.first))] = c.second;
    m.attr("EVENT_CLASSES") = classes;
}

class PyVarnellReader {
public:
    explicit PyVarnellReader(const std::string& file_path, bool recover) {
        // A path with an embedded NUL would silently open a different file.
        if (file_path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in file path");
        reader_ = std::make_unique<VarnellReader>(file_path, recover);
    }

    void close() {
        // Queries on other threads hold the reader; wait for them without the lock.
        py::gil_scoped_release release;
        if (reader_) reader_->close();
    }

    py::dict system_details() const {
        const auto held = hold();
        py::dict out;
        if (!held) return out;
        for (const auto& kv : reader_->system_details()) {
            py::str value = to_str(kv.second);
            py::str key = to_str(kv.first);
            out[key] = value;
        }
        return out;
    }

    py::list processes(int tz_offset_seconds) const {
        const auto held = hold();
        py::list out;
        if (!held) return out;
        const ProcessTable& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& kv : table) sorted.push_back(&kv.second);
        std::sort(sorted.begin(), sorted.end(), [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
            return a->process_index < b->process_index;
        });
        for (const PmlProcessInfo* p : sorted) {
            py::dict d;
            set_item(d, "process_index", py::int_(p->process_index));
            set_item(d, "pid", py::int_(p->process_id));
            set_item(d, "parent_pid", py::int_(p->parent_process_id));
            set_item(d, "parent_process_index", py::int_(p->parent_process_index));
            set_item(d, "authentication_id", py::int_(p->authentication_id));
            set_item(d, "session", py::int_(p->session_number));
            set_item(d, "start_time", to_str(pml_fmt::format_timestamp(p->start_time, tz_offset_seconds)));
            set_item(d, "end_time", to_str(pml_fmt::format_timestamp(p->end_time, tz_offset_seconds)));
            set_item(d, "virtualized", py::int_(p->is_virtualized));
            set_item(d, "is_64_bit", py::bool_(p->is_64bit));
            set_item(d, "integrity", to_str(p->integrity));
            set_item(d, "user", to_str(p->user));
            set_item(d, "process_name", to_str(p->process_name));
            set_item(d, "image_path", to_str(p->image_path));
            set_item(d, "command_line", to_str(p->command_line));
            set_item(d, "company", to_str(p->company));
            set_item(d, "version", to_str(p->version));
            set_item(d, "description", to_str(p->description));
            out.append(d);
        }
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const auto held = hold();
        const ProcessTable& table = reader_->process_table();
        auto it = table.find(process_index);
        if (!held || it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out;
        for (const PmlModuleInfo& m : it->second.modules) {
            py::dict d;
            set_item(d, "base_address", py::int_(m.base_address));
            set_item(d, "size", py::int_(m.size));
            set_item(d, "path", to_str(m.path));
            set_item(d, "version", to_str(m.version));
            set_item(d, "company", to_str(m.company));
            set_item(d, "description", to_str(m.description));
            set_item(d, "timestamp", py::int_(m.timestamp));
            out.append(d);
        }
        return out;
    }

    uint32_t event_count() const {
        const auto held = hold();
        return held ? reader_->event_count() : 0;
    }

    py::list filter_events(py::object filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        std::vector<int64_t> indices;
        {
            py::gil_scoped_release release;
            indices = reader_->filter_events(tree.get(), tz_offset_seconds, num_threads);
        }
        return index_list(indices);
    }

    py::list read_events_batch(py::list indices, py::list select_fields, int tz_offset_seconds) const {
        const std::vector<int64_t> idx = index_values(indices);
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (py::handle item : select_fields) fields.push_back(item.cast<std::string>());

        const auto held = hold();
        if (!held) return py::list();
        return event_dicts(*reader_, indices.ptr(), idx, fields, tz_offset_seconds);
    }

    // read_events_batch for the reading paths: indices a list or a range (in
    // steps of 1), and damaged events left out and listed as (index, offset,
    // reason) instead of failing the call. Returns (rows, damaged).
    py::tuple read_events(py::object indices, py::list select_fields, int tz_offset_seconds) const {
        const std::vector<int64_t> idx = list_or_range(indices);
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (py::handle item : select_fields) fields.push_back(item.cast<std::string>());
        std::vector<DamagedRecord> damaged;
        const auto held = hold();
        if (!held) return py::make_tuple(py::list(), py::list());
        py::list rows = event_dicts(*reader_, indices.ptr(), idx, fields, tz_offset_seconds, &damaged);
        return py::make_tuple(rows, damaged_list(damaged));
    }

    // The tree compiled once, for scans of many ranges of this capture.
    std::shared_ptr<CompiledFilter> compile_filter(py::object filter_tree, int tz_offset_seconds) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        py::gil_scoped_release release;
        return std::make_shared<CompiledFilter>(reader_->compile_filter(tree.get(), tz_offset_seconds));
    }

    // The matches of the filter (a tree, or one compile_filter made) in
    // [lo, hi) and the damaged events met, as (index, offset, reason) tuples:
    // the filter scan of the reading paths.
    py::tuple scan(py::object filter, int tz_offset_seconds, int64_t lo, int64_t hi, int num_threads) const {
        std::vector<int64_t> indices;
        std::vector<DamagedRecord> damaged;
        if (py::isinstance<CompiledFilter>(filter)) {
            const auto compiled = filter.cast<std::shared_ptr<CompiledFilter>>();
            py::gil_scoped_release release;
            indices = reader_->scan_compiled(*compiled, lo, hi, num_threads, damaged);
        } else {
            std::unique_ptr<RawFilterNode> tree;
            if (!filter.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter));
            py::gil_scoped_release release;
            indices = reader_->scan_events(tree.get(), tz_offset_seconds, lo, hi, num_threads, damaged);
        }
        return py::make_tuple(index_list(indices), damaged_list(damaged));
    }

    py::list damaged_events(int64_t lo, int64_t hi) const {
        std::vector<DamagedRecord> damaged;
        {
            py::gil_scoped_release release;
            damaged = reader_->damaged_events(lo, hi);
        }
        return damaged_list(damaged);
    }

    py::list damaged_among(const std::vector<int64_t>& indices) const {
        std::vector<DamagedRecord> damaged;
        {
            py::gil_scoped_release release;
            damaged = reader_->damaged_among(indices);
        }
        return damaged_list(damaged);
    }

    // Readable events of [lo, hi) whose fields cannot be true, as (index,
    // offset, field, detail) tuples; an event may be listed once per field.
    py::list suspect_events(int64_t lo, int64_t hi) const {
        std::vector<SuspectRecord> suspects;
        {
            py::gil_scoped_release release;
            suspects = reader_->suspect_events(lo, hi);
        }
        py::list out;
        for (const SuspectRecord& s : suspects)
            out.append(py::make_tuple(s.index, s.offset, s.field, to_str(s.detail)));
        return out;
    }

    // What opening found out: declared events, clean close, walked records,
    // the state of each table, and the times its events may plausibly carry
    // as FILETIMEs (first, last); empty when closed.
    py::dict health() const {
        const auto held = hold();
        py::dict out;
        const CaptureHealth* h = held ? reader_->health() : nullptr;
        if (!h) return out;
        set_item(out, "declared_events", py::int_(h->declared_events));
        set_item(out, "closed_cleanly", py::bool_(h->closed_cleanly));
        set_item(out, "recovered", py::bool_(h->recovered));
        py::dict tables;
        for (const auto& t : h->tables) tables[to_str(t.first)] = to_str(t.second);
        set_item(out, "tables", tables);
        TimeWindow window;
        {
            py::gil_scoped_release release;
            window = reader_->time_window();
        }
        set_item(out, "time_window", py::make_tuple(window.first, window.last));
        return out;
    }

    py::list numeric_network_paths(const std::vector<int64_t>& indices) const {
        std::vector<std::string> paths;
        {
            py::gil_scoped_release release;
            paths = reader_->numeric_network_paths(indices);
        }
        py::list out(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) out[i] = to_str(paths[i]);
        return out;
    }

    // The columns (names as column_names()) of the events at indices (a list
    // or a range) as Arrow C data: (schema capsule, [(schema capsule, array
    // capsule) per part], [(index, offset, reason) per damaged event left
    // out]); importing a capsule consumes it, hence a schema for each part.
    // The columns are filled without the interpreter lock, in up to `parts`
    // parts at once.
    py::tuple arrow_columns(py::object indices, py::list columns, int tz_offset_seconds, int parts,
                            bool coded_texts) const {
        const std::vector<int64_t> idx = list_or_range(indices);
        std::vector<std::string> names;
        for (py::handle item : columns) names.push_back(item.cast<std::string>());
        ColumnBatch shape;
        for (const std::string& name : names) {
            Column c;
            c.name = name;
            if (!column_kind(name, c.kind, coded_texts)) throw py::value_error("Unknown column: '" + name + "'");
            shape.columns.push_back(std::move(c));
        }

        std::vector<ColumnBatch> batches;
        std::vector<DamagedRecord> damaged;
        const auto held = hold();
        if (held) {
            py::gil_scoped_release release;
            batches = build_columns(*reader_, idx, names, tz_offset_seconds, parts, damaged, coded_texts);
        }
        auto new_schema = [&] {
            auto* schema = new ArrowSchema();
            export_schema(shape, schema);
            return schema_to_capsule(schema);
        };
        py::list arrays;
        for (ColumnBatch& batch : batches) {
            if (batch.length == 0 && batches.size() > 1) continue;
            auto* array = new ArrowArray();
            export_batch(std::move(batch), array);
            py::object array_capsule = array_to_capsule(array);
            arrays.append(py::make_tuple(new_schema(), array_capsule));
        }
        return py::make_tuple(new_schema(), arrays, damaged_list(damaged));
    }

private:
    static std::vector<int64_t> list_or_range(const py::object& indices) {
        if (!PyRange_Check(indices.ptr())) return index_values(indices.cast<py::list>());
        std::vector<int64_t> idx;
        const int64_t start = indices.attr("start").cast<int64_t>(), stop = indices.attr("stop").cast<int64_t>(),
                      step = indices.attr("step").cast<int64_t>();
        if (step != 1) throw py::value_error("index ranges go in steps of 1");
        if (stop > start) {
            idx.resize(static_cast<size_t>(stop - start));
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = start + static_cast<int64_t>(i);
        }
        return idx;
    }

    static std::vector<int64_t> index_values(const py::list& indices) {
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (py::handle item : indices) {
            // Exact ints (and bools) directly; anything else through the binding
            // library's conversion, which refuses floats and strings.
            if (PyLong_CheckExact(item.ptr()) || PyBool_Check(item.ptr())) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
                if (overflow != 0) throw py::cast_error("Unable to cast Python int to C++ type 'int64_t'");
                idx.push_back(v);
            } else {
                idx.push_back(item.cast<int64_t>());
            }
        }
        return idx;
    }

    // Capsules as the Arrow PyCapsule protocol names them; a capsule never
    // imported releases its structure when it is freed.
    static py::object schema_to_capsule(ArrowSchema* schema) {
        PyObject* cap = PyCapsule_New(schema, "arrow_schema", [](PyObject* o) {
            auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(o, "arrow_schema"));
            if (s->release) s->release(s);
            delete s;
        });
        if (!cap) {
            schema->release(schema);
            delete schema;
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(cap);
    }
    static py::object array_to_capsule(ArrowArray* array) {
        PyObject* cap = PyCapsule_New(array, "arrow_array", [](PyObject* o) {
            auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(o, "arrow_array"));
            if (a->release) a->release(a);
            delete a;
        });
        if (!cap) {
            array->release(array);
            delete array;
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(cap);
    }

    // Keeps close() on another thread from freeing the capture while this
    // query reads it, Python code run meanwhile (a finalizer, the JSON parser)
    // included. Never waits: once a close is pending the query is turned away
    // (not engaged) and answers as on a closed reader.
    CloseGuard::Hold hold() const { return reader_->share(); }

    static py::list damaged_list(const std::vector<DamagedRecord>& damaged) {
        py::list out;
        for (const DamagedRecord& d : damaged) out.append(py::make_tuple(d.index, d.offset, d.reason));
        return out;
    }

    std::unique_ptr<VarnellReader> reader_;
};

PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "VarnellReaderCore: native PML v9 capture reader and its Python binding.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";

    py::class_<PyVarnellReader> reader(m, "VarnellReaderCore");
    register_failures(reader);
    bind_filter_values(reader);
    // Opaque: made by compile_filter, given back to scan.
    py::class_<CompiledFilter, std::shared_ptr<CompiledFilter>>(reader, "CompiledFilter");

    reader
        .def(py::init<const std::string&, bool>(), py::arg("file_path"), py::kw_only(), py::arg("recover") = false)
        .def("close", &PyVarnellReader::close)
        .def("system_details", &PyVarnellReader::system_details)
        .def("processes", &PyVarnellReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVarnellReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVarnellReader::event_count)
        .def("filter_events", &PyVarnellReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("read_events_batch", &PyVarnellReader::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"))
        .def("read_events", &PyVarnellReader::read_events, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"))
        .def("compile_filter", &PyVarnellReader::compile_filter, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"))
        .def("scan", &PyVarnellReader::scan, py::arg("filter_tree"), py::arg("tz_offset_seconds"), py::arg("lo"),
             py::arg("hi"), py::arg("num_threads") = 0)
        .def("damaged_events", &PyVarnellReader::damaged_events, py::arg("lo"), py::arg("hi"))
        .def("damaged_among", &PyVarnellReader::damaged_among, py::arg("indices"))
        .def("suspect_events", &PyVarnellReader::suspect_events, py::arg("lo"), py::arg("hi"))
        .def("health", &PyVarnellReader::health)
        .def("numeric_network_paths", &PyVarnellReader::numeric_network_paths, py::arg("indices"))
        .def("arrow_columns", &PyVarnellReader::arrow_columns, py::arg("indices"), py::arg("columns"),
             py::arg("tz_offset_seconds"), py::arg("parts") = 1, py::arg("coded_texts") = false);

    // The filter's own pattern engine, for the conditions Python checks on
    // values the native filter cannot reach: one dialect for every "~".
    py::class_<Regex>(reader, "Pattern")
        .def(py::init<const std::string&>(), py::arg("pattern"))
        .def("search", [](const Regex& re, std::string_view text) { return re.search(text.data(), text.size()); },
             py::arg("text"));
    reader.attr("ARROW_COLUMNS") = py::cast(column_names());
    reader.attr("INTERNAL_COLUMNS") = py::tuple(py::cast(internal_column_names()));
    bind_text_writer(reader);
    bind_literal_matcher(reader);
    export_vocabulary(reader);
}
