// The Python face of the reader: module registration, argument and result
// conversion, and the translation of native failures into Python exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pml_arrow.h"
#include "pml_columns.h"
#include "pml_format.h"
#include "pml_regex.h"
#include "varnell_reader.h"

namespace py = pybind11;

namespace {

// Every text leaves as str. Bytes that are not valid UTF-8 (a lone surrogate
// in the capture, a single-byte string) show as \xNN escapes instead of making
// the whole call fail. A new reference.
PyObject* new_str(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (!o) throw py::error_already_set();
    return o;
}

py::str to_str(std::string_view s) { return py::reinterpret_steal<py::str>(new_str(s)); }

void set_item(py::dict& d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

// A detail text whose invalid bytes are written as the JSON escape of "\xNN",
// so that after parsing its strings show the same escapes as every other text.
std::string escape_invalid_utf8_for_json(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    append_utf8_escaping_invalid(out, s, "\\\\x");
    return out;
}

// ---- detail text to dictionary ----------------------------------------------

// The dictionary json.loads makes of a detail text (a new reference), or the
// text itself when it is not a JSON object. Batches read details as members;
// this is the road the diagnostic switch asks for, to compare the two.
PyObject* detail_object(std::string_view text) {
    if (text.empty() || text.front() != '{' || text.back() != '}') return new_str(text);
    try {
        py::object loads = py::module_::import("json").attr("loads");
        return loads(to_str(escape_invalid_utf8_for_json(std::string(text)))).release().ptr();
    } catch (py::error_already_set&) {
        return new_str(text);
    }
}

// Pauses the cyclic garbage collector for a scope, restoring its state.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// Builds the batch's dictionaries from the facade's rendered chunks: keys made
// once per call, texts that recur (process fields, names, paths) made once and
// shared through their slots.
class DictBuilder : public ChunkSink {
public:
    DictBuilder(PyObject* indices, const std::vector<int64_t>& values) : indices_(indices), values_(values) {
        // A diagnostic switch: take the json.loads road for every detail, to
        // compare it with reading the details as members.
        const char* road = std::getenv("VARNELL_DETAIL_PARSER");
        detail_members_ = !(road && std::string(road) == "json");
    }
    ~DictBuilder() override {
        Py_XDECREF(list_);
        Py_XDECREF(template_);
        for (PyObject* k : keys_) Py_XDECREF(k);
        for (PyObject* o : slots_) Py_DECREF(o);
    }

    void begin(size_t event_count, const std::vector<std::string>& names) override {
        list_ = PyList_New(static_cast<Py_ssize_t>(event_count));
        if (!list_) throw py::error_already_set();
        for (const std::string& name : names) {
            PyObject* key = PyUnicode_InternFromString(name.c_str());
            if (!key) throw py::error_already_set();
            keys_.push_back(key);
        }
        template_ = PyDict_New();
        if (!template_) throw py::error_already_set();
        for (PyObject* key : keys_)
            if (PyDict_SetItem(template_, key, Py_None) != 0) throw py::error_already_set();
    }

    bool takes_detail_members() const override { return detail_members_; }

    void chunk(const RenderedChunk& c) override {
        Cursor at{c.cells.data(), c.text.data(), c.frames.data()};
        for (size_t e = 0; e < c.events; ++e) {
            // Filled in place: a dictionary copied from the template, each value
            // then set over its None.
            PyObject* dict = PyDict_Copy(template_);
            if (!dict) throw py::error_already_set();
            PyList_SET_ITEM(list_, static_cast<Py_ssize_t>(filled_++), dict);
            const size_t pos = c.first + e;
            // The caller's own int object holds this very index: share it. The
            // list may have changed meanwhile (another thread ran while the
            // lock was released), so it is used only where it still says so.
            PyObject* item = pos < static_cast<size_t>(PyList_GET_SIZE(indices_))
                                 ? PyList_GET_ITEM(indices_, static_cast<Py_ssize_t>(pos))
                                 : nullptr;
            int overflow = 0;
            if (item && PyLong_CheckExact(item) && PyLong_AsLongLongAndOverflow(item, &overflow) == values_[pos] &&
                overflow == 0)
                set(dict, keys_[0], item, false);
            else
                set(dict, keys_[0], PyLong_FromLongLong(values_[pos]), true);
            for (size_t f = 1; f < keys_.size(); ++f) {
                bool owned = false;
                if (PyObject* o = next_object(at, owned)) set(dict, keys_[f], o, owned);
            }
        }
    }

    py::list take() {
        if (!list_) return py::list();
        // A shorter list only when the facade rendered nothing at all.
        if (filled_ != static_cast<size_t>(PyList_GET_SIZE(list_))) {
            Py_DECREF(list_);
            list_ = nullptr;
            return py::list();
        }
        PyObject* l = list_;
        list_ = nullptr;
        return py::reinterpret_steal<py::list>(l);
    }

private:
    struct Cursor {
        const uint64_t* cell;
        const char* text;
        const uint64_t* frames;
        std::string_view take_text(uint64_t size) {
            const std::string_view v(text, static_cast<size_t>(size));
            text += size;
            return v;
        }
    };

    // The object of the value at the cursor, moving past it: null for NONE, else
    // a new reference when owned is set, a borrowed one (a slot's) when not.
    PyObject* next_object(Cursor& at, bool& owned) {
        const uint64_t v = *at.cell++;
        const uint64_t payload = v >> RenderedChunk::TAG_BITS;
        owned = true;
        switch (static_cast<RenderedChunk::Tag>(v & 7)) {
            case RenderedChunk::NONE: return nullptr;
            case RenderedChunk::SLOT: owned = false; return slots_.at(static_cast<size_t>(payload));
            case RenderedChunk::TEXT_SLOT:
                owned = false;
                return keep(new_str(at.take_text(payload)));
            case RenderedChunk::TEXT: return new_str(at.take_text(payload));
            case RenderedChunk::ASCII: {
                PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(payload), 127);
                if (!o) throw py::error_already_set();
                std::memcpy(PyUnicode_1BYTE_DATA(o), at.text, static_cast<size_t>(payload));
                at.text += payload;
                return o;
            }
            case RenderedChunk::DETAIL:
                return detail_object(at.take_text(payload));
            case RenderedChunk::INTEGER:
                return checked(PyLong_FromLongLong(static_cast<int64_t>(v) >> RenderedChunk::TAG_BITS));
            case RenderedChunk::OTHER: break;
        }
        switch (payload & 7) {
            case RenderedChunk::FLAG_FALSE: owned = false; return Py_False;
            case RenderedChunk::FLAG_TRUE: owned = false; return Py_True;
            case RenderedChunk::INTEGER_SLOT:
                owned = false;
                return keep(checked(PyLong_FromLongLong(static_cast<int64_t>(*at.cell++))));
            case RenderedChunk::WIDE_INTEGER: return checked(PyLong_FromLongLong(static_cast<int64_t>(*at.cell++)));
            case RenderedChunk::WIDE_UNSIGNED: return checked(PyLong_FromUnsignedLongLong(*at.cell++));
            case RenderedChunk::FRAMES: {
                const size_t n = static_cast<size_t>(payload >> RenderedChunk::TAG_BITS);
                PyObject* l = frame_list(at.frames, n);
                at.frames += n;
                return l;
            }
            case RenderedChunk::TEXTS: {
                const size_t n = static_cast<size_t>(payload >> RenderedChunk::TAG_BITS);
                py::list list(n);
                for (size_t k = 0; k < n; ++k) {
                    bool item_owned = false;
                    PyObject* item = next_object(at, item_owned);
                    if (!item) throw std::logic_error("text list item without a value");
                    if (!item_owned) Py_INCREF(item);
                    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), item);
                }
                return list.release().ptr();
            }
            case RenderedChunk::DETAIL_MEMBERS: {
                const size_t n = static_cast<size_t>(payload >> RenderedChunk::TAG_BITS);
                py::object dict = py::reinterpret_steal<py::object>(checked(PyDict_New()));
                for (size_t k = 0; k < n; ++k) {
                    bool key_owned = false, value_owned = false;
                    PyObject* key = next_object(at, key_owned);
                    const py::object key_ref = key_owned ? py::reinterpret_steal<py::object>(key) : py::object();
                    PyObject* value = next_object(at, value_owned);
                    const py::object value_ref =
                        value_owned ? py::reinterpret_steal<py::object>(value) : py::object();
                    if (!key || !value) throw std::logic_error("detail member without a key or value");
                    if (PyDict_SetItem(dict.ptr(), key, value) != 0) throw py::error_already_set();
                }
                return dict.release().ptr();
            }
            default: throw std::logic_error("unknown batch cell");
        }
    }
    static PyObject* checked(PyObject* o) {
        if (!o) throw py::error_already_set();
        return o;
    }
    // Keeps a new object as the next slot; the slot holds the reference.
    PyObject* keep(PyObject* o) {
        slots_.push_back(o);
        return o;
    }
    static PyObject* frame_list(const uint64_t* frames, size_t n) {
        PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
        if (!l) throw py::error_already_set();
        for (size_t k = 0; k < n; ++k) {
            PyObject* v = PyLong_FromUnsignedLongLong(frames[k]);
            if (!v) {
                Py_DECREF(l);
                throw py::error_already_set();
            }
            PyList_SET_ITEM(l, static_cast<Py_ssize_t>(k), v);
        }
        return l;
    }
    static void set(PyObject* dict, PyObject* key, PyObject* value, bool owned) {
        if (!value) throw py::error_already_set();
        const int rc = PyDict_SetItem(dict, key, value);
        if (owned) Py_DECREF(value);
        if (rc != 0) throw py::error_already_set();
    }

    PyObject* indices_;                    // the request's list, kept alive by the caller
    const std::vector<int64_t>& values_;   // and its values
    PyObject* list_ = nullptr;
    PyObject* template_ = nullptr;
    size_t filled_ = 0;
    bool detail_members_ = true;
    std::vector<PyObject*> keys_;
    std::vector<PyObject*> slots_;
};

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

        DictBuilder sink(indices.ptr(), idx);
        const auto held = hold();
        if (!held) return py::list();
        {
            // The new objects hold no cycles: collecting while building them
            // would only walk the growing result again and again.
            GcPause pause;
            // Large batches render on a second core while this thread builds
            // the Python objects, the larger half of the work.
            const bool second_thread = idx.size() >= PIPELINE_MIN_EVENTS && std::thread::hardware_concurrency() > 1;
            reader_->render_events_chunks(idx, fields, tz_offset_seconds, sink, second_thread);
        }
        return sink.take();
    }

    // The matches of the filter in [lo, hi) and the damaged events met, as
    // (index, offset, reason) tuples: the filter scan of the reading paths.
    py::tuple scan(py::object filter_tree, int tz_offset_seconds, int64_t lo, int64_t hi, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        std::vector<int64_t> indices;
        std::vector<DamagedRecord> damaged;
        {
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

    // What opening found out: declared events, clean close, walked records,
    // and the state of each table; empty when closed.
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
        return out;
    }

    // The columns (names as column_names()) of the events at indices (a list
    // or a range) as Arrow C data: (schema capsule, [(schema capsule, array
    // capsule) per part], [(index, offset, reason) per damaged event left
    // out]); importing a capsule consumes it, hence a schema for each part.
    // The columns are filled without the interpreter lock, in up to `parts`
    // parts at once.
    py::tuple arrow_columns(py::object indices, py::list columns, int tz_offset_seconds, int parts) const {
        std::vector<int64_t> idx;
        if (PyRange_Check(indices.ptr())) {
            const int64_t start = indices.attr("start").cast<int64_t>(), stop = indices.attr("stop").cast<int64_t>(),
                          step = indices.attr("step").cast<int64_t>();
            if (step != 1) throw py::value_error("index ranges go in steps of 1");
            if (stop > start) {
                idx.resize(static_cast<size_t>(stop - start));
                for (size_t i = 0; i < idx.size(); ++i) idx[i] = start + static_cast<int64_t>(i);
            }
        } else {
            idx = index_values(indices.cast<py::list>());
        }
        std::vector<std::string> names;
        for (py::handle item : columns) names.push_back(item.cast<std::string>());
        ColumnBatch shape;
        for (const std::string& name : names) {
            Column c;
            c.name = name;
            if (!column_kind(name, c.kind)) throw py::value_error("Unknown column: '" + name + "'");
            shape.columns.push_back(std::move(c));
        }

        std::vector<ColumnBatch> batches;
        std::vector<DamagedRecord> damaged;
        const auto held = hold();
        if (held) {
            py::gil_scoped_release release;
            batches = build_columns(*reader_, idx, names, tz_offset_seconds, parts, damaged);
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
    static constexpr size_t PIPELINE_MIN_EVENTS = 16384;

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

    py::class_<PyVarnellReader>(m, "VarnellReaderCore")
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
        .def("scan", &PyVarnellReader::scan, py::arg("filter_tree"), py::arg("tz_offset_seconds"), py::arg("lo"),
             py::arg("hi"), py::arg("num_threads") = 0)
        .def("damaged_events", &PyVarnellReader::damaged_events, py::arg("lo"), py::arg("hi"))
        .def("damaged_among", &PyVarnellReader::damaged_among, py::arg("indices"))
        .def("health", &PyVarnellReader::health)
        .def("numeric_network_paths", &PyVarnellReader::numeric_network_paths, py::arg("indices"))
        .def("arrow_columns", &PyVarnellReader::arrow_columns, py::arg("indices"), py::arg("columns"),
             py::arg("tz_offset_seconds"), py::arg("parts") = 1);

    // The filter's own pattern engine, for the conditions Python checks on
    // values the native filter cannot reach: one dialect for every "~".
    py::class_<Regex>(m, "Pattern")
        .def(py::init<const std::string&>(), py::arg("pattern"))
        .def("search", [](const Regex& re, std::string_view text) { return re.search(text.data(), text.size()); },
             py::arg("text"));
    m.attr("ARROW_COLUMNS") = py::cast(column_names());
}
