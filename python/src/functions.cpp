// compress, decompress and members: whole inputs at one call.
#include "bindings.h"

namespace ploda_python {

void bind_functions(pybind11::module_&) {}

}  // namespace ploda_python
