// The file objects' core: readers and writers that ploda.open builds on.
#include "bindings.h"

namespace ploda_python {

void bind_files(pybind11::module_&) {}

}  // namespace ploda_python
