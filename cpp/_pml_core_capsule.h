// The structure a capsule of the Arrow PyCapsule protocol holds, for the
// binding's units that read Arrow arrays handed in from Python. The capsule
// keeps owning it: the structure is read, never moved out.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

template <class T>
const T& capsule_struct(py::handle capsule, const char* name) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (!p) throw py::error_already_set();
    if (!p->release) throw py::value_error(std::string("the ") + name + " capsule was already consumed");
    return *p;
}
