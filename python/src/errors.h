// The library's errors and warnings as Python sees them: a ploda::Error becomes
// ploda.Error or one of its subclasses (or ValueError, MemoryError), a warning
// a PlodaWarning. Every routine here needs the GIL held.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include <ploda/ploda.h>

namespace ploda_python {

// Sets the Python exception for e, with .code and .name (and .offset).
void set_python_error(const ploda::Error& e);

// Sets the Python exception for e and throws pybind11::error_already_set.
[[noreturn]] void throw_python_error(const ploda::Error& e);

// warnings.warn(text, ploda.PlodaWarning) pointing at the Python code that
// called into the module (stack_level 1: the caller of the bound function; a
// wrapper in Python passes 2). Throws pybind11::error_already_set when a
// filter turns the warning into an error.
void warn(const std::string& text, int stack_level = 1);

// Runs the Python signal handlers due; throws pybind11::error_already_set when
// one raised (KeyboardInterrupt).
void check_signals();

}  // namespace ploda_python
