// The Python face of the reader: module registration, argument and result
// conversion, and the translation of native failures into Python exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_format.h"
#include "varnell_reader.h"

namespace py = pybind11;

namespace {

// Every text leaves as str. Bytes that are not valid UTF-8 (a lone surrogate
// in the capture, a single-byte string) show as \xNN escapes instead of making
// the whole call fail.
py::str to_str(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

void set_item(py::dict& d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (the same bytes Python's strict decoder refuses).
size_t utf8_sequence_length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80
                   ? 4
                   : 0;
    }
    return 0;
}

// A detail text whose invalid bytes are written as the JSON escape of "\xNN",
// so that after parsing its strings show the same escapes as every other text.
std::string escape_invalid_utf8_for_json(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return s;
    std::string out(s, 0, i);
    static const char HEX[] = "0123456789abcdef";
    while (i < s.size()) {
        const size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
            i += 1;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// Nesting beyond this is refused before any native recursion (parsing,
// compiling, evaluating, destroying) could exhaust the stack.
constexpr int MAX_FILTER_DEPTH = 256;

RawFilterNode parse_filter_tree(py::handle obj, int depth = 1) {
    if (depth > MAX_FILTER_DEPTH)
        throw py::value_error("Filter tree is nested too deeply (more than " + std::to_string(MAX_FILTER_DEPTH) +
                              " levels)");
    if (obj.is_none()) throw py::value_error("Unexpected None in filter tree node");
    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (d.size() != 1) throw py::value_error("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        auto entry = *d.begin();
        std::string key = py::str(entry.first).cast<std::string>();
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        py::handle value = entry.second;
        if (key == "AND" || key == "OR") {
            if (!PyList_Check(value.ptr())) throw py::value_error("'" + key + "' value must be a list");
            py::list children = py::reinterpret_borrow<py::list>(value);
            if (children.size() < 2) throw py::value_error("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(children.size());
            for (py::handle child : children) node.children.push_back(parse_filter_tree(child, depth + 1));
        } else if (key == "NOT") {
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_filter_tree(value, depth + 1));
        } else {
            throw py::value_error("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
        }
        return node;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        if (seq.size() != 3)
            throw py::value_error("Leaf rule must be [field, op, value] (3 elements), got " +
                                  std::to_string(seq.size()));
        node.type = RawFilterNode::LEAF;
        node.field_name = seq[0].cast<std::string>();
        node.op = seq[1].cast<std::string>();
        py::object value = seq[2];
        if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            node.value_is_num = true;
            node.value_num = PyLong_AsDouble(value.ptr());
            if (node.value_num == -1.0 && PyErr_Occurred()) PyErr_Clear();  // the int64 cast below reports it
            node.value_str = std::to_string(value.cast<int64_t>());
        } else if (PyFloat_Check(value.ptr())) {
            node.value_is_num = true;
            node.value_num = PyFloat_AsDouble(value.ptr());
            char buf[512];
            std::snprintf(buf, sizeof buf, "%f", node.value_num);
            node.value_str = buf;
        } else {
            node.value_str = value.cast<std::string>();
        }
        return node;
    }
    throw py::value_error("Filter element must be a dict, list, or tuple");
}

}  // namespace

class PyVarnellReader {
public:
    explicit PyVarnellReader(const std::string& file_path) {
        // A path with an embedded NUL would silently open a different file.
        if (file_path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in file path");
        reader_ = std::make_unique<VarnellReader>(file_path);
    }

    void close() {
        if (!reader_) return;
        // Running scans hold the reader without the interpreter lock: wait for
        // them without it too. The mapping then goes away with the interpreter
        // lock held, so no query that runs under it (listing processes,
        // reading a batch) can be reading it meanwhile.
        {
            py::gil_scoped_release release;
            reader_->wait_for_scans();
        }
        reader_->close();
    }

    py::dict system_details() const {
        py::dict out;
        for (const auto& kv : reader_->system_details()) {
            py::str value = to_str(kv.second);
            py::str key = to_str(kv.first);
            out[key] = value;
        }
        return out;
    }

    py::list processes(int tz_offset_seconds) const {
        py::list out;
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
        const ProcessTable& table = reader_->process_table();
        auto it = table.find(process_index);
        if (it == table.end())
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

    uint32_t event_count() const { return reader_->event_count(); }

    py::list filter_events(py::object filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        std::vector<int64_t> indices;
        {
            py::gil_scoped_release release;
            indices = reader_->filter_events(tree.get(), tz_offset_seconds, num_threads);
        }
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

    py::list read_events_batch(py::list indices, py::list select_fields, int tz_offset_seconds) const {
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (py::handle item : indices) idx.push_back(item.cast<int64_t>());
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (py::handle item : select_fields) fields.push_back(item.cast<std::string>());

        std::vector<EventOutput> records = reader_->read_events_batch(idx, fields, tz_offset_seconds);
        py::object loads = py::module_::import("json").attr("loads");

        py::list out;
        for (const EventOutput& rec : records) {
            py::dict d;
            for (const auto& kv : rec) {
                py::object value;
                switch (kv.second.index()) {
                    case 0: {
                        const std::string& text = std::get<0>(kv.second);
                        if (kv.first == "detail" && !text.empty() && text.front() == '{' && text.back() == '}') {
                            try {
                                value = loads(to_str(escape_invalid_utf8_for_json(text)));
                            } catch (py::error_already_set&) {
                                value = to_str(text);
                            }
                        } else {
                            value = to_str(text);
                        }
                        break;
                    }
                    case 1: value = py::int_(std::get<1>(kv.second)); break;
                    case 2: value = py::bool_(std::get<2>(kv.second)); break;
                    default: {
                        const auto& frames = std::get<3>(kv.second);
                        py::list l(frames.size());
                        for (size_t k = 0; k < frames.size(); ++k) l[k] = py::int_(frames[k]);
                        value = std::move(l);
                    }
                }
                d[to_str(kv.first)] = value;
            }
            out.append(d);
        }
        return out;
    }

private:
    std::unique_ptr<VarnellReader> reader_;
};

PYBIND11_MODULE(_pml_core, m) {
    m.doc() =
        "VarnellReaderCore: native PML v9 capture reader and its Python binding.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";

    py::class_<PyVarnellReader>(m, "VarnellReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyVarnellReader::close)
        .def("system_details", &PyVarnellReader::system_details)
        .def("processes", &PyVarnellReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVarnellReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVarnellReader::event_count)
        .def("filter_events", &PyVarnellReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("read_events_batch", &PyVarnellReader::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"));
}
