/*
 * Reads a filter given as nested Python objects into a tree of RawFilterNode. Dicts become AND, OR
 * and NOT nodes and recurse with the depth raised by one; a list or tuple in a node's place is a
 * leaf of field, operator and value. A leaf keeps its value as text and, depending on the Python
 * type, also as a bool, an integer or a double, with flags telling which of these are set. Ticks,
 * registered here as a Python class, lets a caller mark an integer as a tick count instead of a
 * plain number.
 */
#include "_pml_core_tree.h"

#include <string>

#include "pml_preprocess.h"

namespace {

// Nesting beyond this is refused before any native recursion (parsing,
// compiling, evaluating, destroying) could exhaust the stack.
constexpr int MAX_FILTER_DEPTH = 256;

}  // namespace

RawFilterNode parse_filter_tree(py::handle obj, int depth) {
    // The root counts as level 1, so 256 levels pass and the 257th is refused.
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
        // Only ASCII letters are raised, so "and" and "And" both work as AND.
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        py::handle value = entry.second;
        if (key == "AND" || key == "OR") {
            if (!PyList_Check(value.ptr())) throw py::value_error("'" + key + "' value must be a list");
            py::list children = py::reinterpret_borrow<py::list>(value);
            if (children.size() < 2) throw py::value_error("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? NT_AND : NT_OR;
            node.children.reserve(children.size());
            for (py::handle child : children) node.children.push_back(parse_filter_tree(child, depth + 1));
        } else if (key == "NOT") {
            node.type = NT_NOT;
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
        node.type = NT_LEAF;
        node.field_name = seq[0].cast<std::string>();
        node.op = seq[1].cast<std::string>();
        py::object value = seq[2];
        // Must come before the integer test: Python's bool is a subclass of int, and True would be
        // read as 1.
        if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            node.value_is_num = true;
            // A double holds every integer only up to 2^53: 9007199254740993 becomes
            // 9007199254740992 here, while value_int keeps it exact.
            node.value_num = PyLong_AsDouble(value.ptr());
            if (node.value_num == -1.0 && PyErr_Occurred()) PyErr_Clear();  // the int64 cast below reports it
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow > 0 && pml_pre::normalize_field_name(node.field_name) == "authentication_id") {
                // Beyond int64 but within 64 bits: an authentication id, compared by its bits.
                const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
                // From 2^64 on even the unsigned read fails; its error is dropped and the cast
                // below raises one instead.
                if (PyErr_Occurred()) PyErr_Clear();
                else {
                    node.value_is_int = node.value_unsigned = true;
                    // The same 64 bits read as signed: 2^63 is stored as -9223372036854775808,
                    // while value_str says 9223372036854775808.
                    node.value_int = static_cast<int64_t>(u);
                    node.value_str = std::to_string(u);
                    return node;
                }
            }
            node.value_is_int = true;
            node.value_int = overflow == 0 ? v : value.cast<int64_t>();  // the cast reports what does not fit
            node.value_str = std::to_string(node.value_int);
        } else if (py::isinstance<Ticks>(value)) {
            node.value_is_ticks = node.value_is_int = true;
            node.value_int = value.cast<const Ticks&>().value;
            node.value_str = std::to_string(node.value_int);
        } else if (PyFloat_Check(value.ptr())) {
            node.value_is_num = true;
            node.value_num = PyFloat_AsDouble(value.ptr());
            char buf[512];
            // Six decimals: 1.5 becomes 1.500000 and 0.0000001 becomes 0.000000. The largest
            // double takes 309 digits before the point, about 317 characters in all, so 512 hold
            // any value.
            std::snprintf(buf, sizeof buf, "%f", node.value_num);
            node.value_str = buf;
        } else {
            node.value_str = value.cast<std::string>();
        }
        return node;
    }
    throw py::value_error("Filter element must be a dict, list, or tuple");
}

void bind_filter_values(py::handle scope) {
    py::class_<Ticks>(scope, "Ticks")
        .def(py::init<int64_t>(), py::arg("value"))
        .def_readonly("value", &Ticks::value)
        .def("__eq__", [](const Ticks& a, py::object b) {
            // A plain int is unequal even when the number is the same; equal Ticks also hash
            // alike, as dict keys need.
            return py::isinstance<Ticks>(b) && b.cast<const Ticks&>().value == a.value;
        })
        .def("__hash__", [](const Ticks& t) { return py::hash(py::int_(t.value)); })
        .def("__repr__", [](const Ticks& t) { return "Ticks(" + std::to_string(t.value) + ")"; });
}
