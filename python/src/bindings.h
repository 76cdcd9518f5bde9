// What each source file of the extension adds to the module ploda._ploda.
#pragma once

#include <pybind11/pybind11.h>

namespace ploda_python {

// The exception classes and the warning category (errors.cpp).
void bind_errors(pybind11::module_& m);
// compress, decompress, members (functions.cpp).
void bind_functions(pybind11::module_& m);
// The file objects' readers and writers (files.cpp).
void bind_files(pybind11::module_& m);

}  // namespace ploda_python
