// placeholder
#include "ploda.h"
// Matcher setup leaves its arguments untouched, and encoding returns zero without reading input.
unsigned scan_pos;
int32_t block_origin;
void prepare_matcher(int, uint16_t&) {}
uint32_t encode_input() { return 0; }
