// placeholder
#include "ploda.h"
// Returns 1 for any pair of arguments, without reading input.
int expand_lzw(int, int) { return 1; }
