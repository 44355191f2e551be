#include "_pml_core_dicts.h"

#include <cstring>
#include <stdexcept>
#include <thread>

PyObject* new_str(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (!o) throw py::error_already_set();
    return o;
}

py::str to_str(std::string_view s) { return py::reinterpret_steal<py::str>(new_str(s)); }

void set_item(py::dict& d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

namespace {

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
    DictBuilder(PyObject* indices, const std::vector<int64_t>& values) : indices_(indices), values_(values) {}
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

    bool takes_detail_members() const override { return true; }

    void chunk(const RenderedChunk& c) override {
        // The new objects hold no cycles: collecting while they are built
        // would only walk the caller's heap again and again (15% of a batch
        // with details beside two million live objects). The pause spans the
        // building of one chunk, during which no other Python code runs.
        GcPause pause;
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
            PyObject* item = indices_ && pos < static_cast<size_t>(PyList_GET_SIZE(indices_))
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

    // With skipped set, damaged events were left out: the list ends at the
    // last event built. Otherwise a shorter list only when nothing was rendered.
    py::list take(bool skipped) {
        if (!list_) return py::list();
        const Py_ssize_t size = PyList_GET_SIZE(list_);
        if (filled_ != static_cast<size_t>(size)) {
            if (skipped && PyList_SetSlice(list_, static_cast<Py_ssize_t>(filled_), size, nullptr) != 0)
                throw py::error_already_set();
            if (!skipped) {
                Py_DECREF(list_);
                list_ = nullptr;
                return py::list();
            }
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
            case RenderedChunk::DETAIL: throw std::logic_error("a detail text where its members were asked for");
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
    std::vector<PyObject*> keys_;
    std::vector<PyObject*> slots_;
};

// Below this a second thread costs more than it saves.
constexpr size_t PIPELINE_MIN_EVENTS = 16384;

}  // namespace

py::list event_dicts(const VarnellReader& reader, PyObject* indices, const std::vector<int64_t>& values,
                     const std::vector<std::string>& fields, int tz_offset_seconds,
                     std::vector<DamagedRecord>* damaged) {
    DictBuilder sink(PyList_Check(indices) ? indices : nullptr, values);
    const bool second_thread = values.size() >= PIPELINE_MIN_EVENTS && std::thread::hardware_concurrency() > 1;
    reader.render_events_chunks(values, fields, tz_offset_seconds, sink, second_thread, damaged);
    return sink.take(damaged != nullptr);
}
