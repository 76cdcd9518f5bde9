// placeholder
#include "ploda.h"
// Returns 0 for any pair of arguments, without writing output.
int compress_member(int, int) { return 0; }
