/*
 * Exposes the native literal matcher to Python: named patterns are turned into native ones once,
 * when the object is built, and each match call then runs them over a set of Arrow text arrays.
 * The capsules from the arrays are kept alive beside the column views made over them, and the
 * matcher gets plain pointers to those views. Arguments are checked and results built with the
 * interpreter lock held; only the search itself runs without it. A LiteralError becomes a
 * ValueError for patterns and a TypeError for arrays.
 */
#include "_pml_core_literals.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "_pml_core_capsule.h"
#include "pml_literals.h"

namespace {

LiteralKind kind_named(const std::string& name) {
    if (name == "contains") return LiteralKind::CONTAINS;
    if (name == "startswith") return LiteralKind::STARTS;
    if (name == "endswith") return LiteralKind::ENDS;
    if (name == "equals") return LiteralKind::EQUALS;
    throw py::value_error("unknown literal kind '" + name + "': use contains, startswith, endswith or equals");
}

// Copies the numbers in the machine's byte order, four bytes each: 3 rows give 12 bytes.
py::bytes as_bytes(const std::vector<uint32_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(uint32_t));
}

// (rows, groups) as the bytes of two uint32 arrays: every group's candidate rows.
py::tuple match(const LiteralMatcher& m, const py::sequence& arrays) {
    // Declared before views, so the capsules are destroyed after the columns made over them.
    std::vector<py::object> held;  // the capsules own the arrays while the lock is released
    std::vector<std::unique_ptr<StringColumn>> views;
    std::vector<const StringColumn*> columns;
    // -1 until the first array is seen, so that a first array of length 0 still binds the others
    // to its length.
    int64_t length = -1;
    for (const py::handle a : arrays) {
        // None keeps its place as a null pointer, so the arrays after it stay at their own
        // positions.
        if (a.is_none()) {
            columns.push_back(nullptr);
            continue;
        }
        if (!py::hasattr(a, "__arrow_c_array__"))
            throw py::type_error("match() takes Arrow arrays (objects with __arrow_c_array__) or None");
        py::tuple capsules = a.attr("__arrow_c_array__")().cast<py::tuple>();
        if (capsules.size() != 2) throw py::type_error("__arrow_c_array__ gave no (schema, array) pair");
        const auto& schema = capsule_struct<ArrowSchema>(capsules[0], "arrow_schema");
        const auto& array = capsule_struct<ArrowArray>(capsules[1], "arrow_array");
        try {
            views.push_back(std::make_unique<StringColumn>(schema, array));
        } catch (const LiteralError& e) {
            throw py::type_error(e.what());
        }
        if (length >= 0 && views.back()->length() != length)
            throw py::value_error("the arrays given to match() differ in length");
        length = views.back()->length();
        // Stays valid as views grows: the vector moves its unique_ptrs, not the columns they own.
        columns.push_back(views.back().get());
        held.push_back(std::move(capsules));
    }
    LiteralMatches out;
    {
        py::gil_scoped_release release;
        // With no array given, or only None, the length is still -1 and 0 rows are matched.
        out = m.match(columns, length < 0 ? 0 : length);
    }
    return py::make_tuple(as_bytes(out.rows), as_bytes(out.groups));
}

}  // namespace

void bind_literal_matcher(py::handle scope) {
    py::class_<LiteralMatcher>(scope, "LiteralMatcher")
        .def(py::init([](const std::vector<std::tuple<uint32_t, std::string, std::string, uint32_t>>& patterns,
                         const std::vector<std::vector<uint32_t>>& outputs) {
                 std::vector<LiteralPattern> built;
                 built.reserve(patterns.size());
                 for (const auto& [column, text, kind, group] : patterns)
                     built.push_back({column, text, kind_named(kind), group});
                 try {
                     return std::make_unique<LiteralMatcher>(built, outputs);
                 } catch (const LiteralError& e) {
                     throw py::value_error(e.what());
                 }
             }),
             py::arg("patterns"), py::arg("outputs") = std::vector<std::vector<uint32_t>>(),
             "patterns: (column, text, kind, group) with kind contains, startswith, endswith or "
             "equals; outputs: the groups each output needs a text of (by default, each group is "
             "an output)")
        .def_property_readonly("groups", &LiteralMatcher::groups)
        .def_property_readonly("columns", &LiteralMatcher::columns)
        .def_property_readonly("patterns", &LiteralMatcher::patterns)
        .def("match", &match, py::arg("arrays"),
             "(rows, groups): the bytes of two uint32 arrays, every group's candidate rows");
}
