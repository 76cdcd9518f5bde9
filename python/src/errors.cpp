// The exception classes of ploda and the mapping of the library's error codes
// onto them. The classes live in the module object (no state here): each
// raise looks its class up there.
#include "errors.h"

#include <cerrno>

#include <ploda/ploda_c.h>

namespace py = pybind11;

namespace ploda_python {

namespace {

// Raises library errors in Python: class_for picks a class by the error's kind, then
// set_python_error builds an instance, adds the details and leaves it as the pending exception.
// bind_errors must have run first, since the ploda classes are looked up by name in the module.
// When a Python call here fails, its pending exception travels on through C++ as
// error_already_set.
py::object module_attribute(const char* name) {
    return py::module_::import("ploda._ploda").attr(name);
}

// The Python class an error code is raised as.
py::object class_for(ploda::ErrorCode code) {
    switch (ploda::error_kind(code)) {
    case ploda::ErrorKind::invalid_argument: return py::reinterpret_borrow<py::object>(PyExc_ValueError);
    case ploda::ErrorKind::out_of_memory: return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
    case ploda::ErrorKind::unexpected_end: return module_attribute("TruncatedError");
    case ploda::ErrorKind::read_failed:
    case ploda::ErrorKind::write_failed: return module_attribute("Error");
    case ploda::ErrorKind::bad_data: break;
    }
    // Of the bad_data codes, only not_recognized has a class of its own.
    return module_attribute(code == ploda::ErrorCode::not_recognized ? "NotPlodaError" : "BadDataError");
}

py::object new_class(py::module_& m, const char* name, const char* doc, py::object bases) {
    // The part before the dot becomes the class's __module__, so tracebacks show ploda.Error
    // although the attribute is set on the extension module.
    std::string qualified = std::string("ploda.") + name;
    PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::object made_class = py::reinterpret_steal<py::object>(made);
    m.attr(name) = made_class;
    return made_class;
}

}  // namespace

void bind_errors(py::module_& m) {
    py::object error = new_class(m, "Error",
        "A ploda input that cannot be restored, or a failed read or write.\n\n"
        "str() is the library's text (\"invalid compressed data--crc error\"); .code is the\n"
        "C interface's number (negative, e.g. PLODA_E_CRC_MISMATCH), .name its name\n"
        "(\"PLODA_E_CRC_MISMATCH\"), .offset the byte of the compressed input where the\n"
        "damage was found (or None). A failed read or write carries .errno.",
        py::reinterpret_borrow<py::object>(PyExc_OSError));
    new_class(m, "BadDataError",
              "Damaged data: a CRC or length that differs, data that breaks its format, a\n"
              "member refused unless forced.",
              error);
    new_class(m, "NotPlodaError", "The input is in none of the formats ploda restores.", error);
    // Two bases, so that both except ploda.Error and except EOFError catch it.
    new_class(m, "TruncatedError", "The input ended inside a member.",
              py::make_tuple(error, py::reinterpret_borrow<py::object>(PyExc_EOFError)));
    new_class(m, "PlodaWarning",
              "What the program reports as a warning: trailing garbage, a zip archive's\n"
              "further entries, unknown LZW flags.",
              py::reinterpret_borrow<py::object>(PyExc_UserWarning));
}

void set_python_error(const ploda::Error& e) {
    py::object raised_class = class_for(e.code());
    py::object raised;
    // OSError called with two arguments fills errno and strerror; with one, errno stays None.
    if (e.system_error() != 0) {
        raised = raised_class(e.system_error(), e.what());
    } else {
        raised = raised_class(e.what());
    }
    // ValueError and MemoryError are no subclasses of OSError and go out without these attributes.
    if (PyObject_IsSubclass(raised_class.ptr(), PyExc_OSError) == 1) {
        // The C interface's sign: unexpected_end, number 7, gives -7 and the name
        // PLODA_E_UNEXPECTED_END.
        int code = -static_cast<int>(e.code());
        raised.attr("code") = code;
        const char* name = ploda_error_name(code);
        raised.attr("name") = name != nullptr ? name : "unknown";
        if (e.offset()) {
            raised.attr("offset") = *e.offset();
        } else {
            raised.attr("offset") = py::none();
        }
    }
    PyErr_SetObject(raised_class.ptr(), raised.ptr());
}

void throw_python_error(const ploda::Error& e) {
    set_python_error(e);
    // The constructor takes up the pending exception, so it has to be set before this.
    throw py::error_already_set();
}

void warn(const std::string& text, int stack_level) {
    py::object category = module_attribute("PlodaWarning");
    if (PyErr_WarnEx(category.ptr(), text.c_str(), stack_level) != 0) throw py::error_already_set();
}

void check_signals() {
    // Python runs its handlers in the main thread only; on other threads this check returns 0.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace ploda_python
