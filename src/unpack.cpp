// placeholder
#include "ploda.h"
// Returns 0 for any pair of arguments, without reading input.
int expand_packed(int, int) { return 0; }
