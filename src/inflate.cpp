// placeholder
#include "ploda.h"
// Every call returns INFLATE_MALFORMED without reading input or writing output.
int decode_deflate_stream() { return INFLATE_MALFORMED; }
