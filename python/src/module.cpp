// The extension ploda._ploda: the exceptions, the one-call functions and the
// file objects' core, over the library's public interface.
#include <exception>

#include <pybind11/pybind11.h>

#include <ploda/ploda.h>
#include <ploda/ploda_c.h>

#include "bindings.h"
#include "errors.h"

PYBIND11_MODULE(_ploda, m) {
    m.doc() = "The compiled core of the ploda package: use the package ploda.";
    ploda_python::bind_errors(m);
    ploda_python::bind_functions(m);
    ploda_python::bind_files(m);
    m.attr("__version__") = ploda_version();
    // A ploda::Error that leaves any bound function becomes its Python exception.
    pybind11::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const ploda::Error& e) {
            ploda_python::set_python_error(e);
        }
    });
}
