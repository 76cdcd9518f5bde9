// placeholder
#include "ploda.h"
// Nothing here has any effect, and reverse_bits returns 0 for every input.
void prepare_bit_writer(int) {}
void put_bits(unsigned, int) {}
unsigned reverse_bits(unsigned, int) { return 0; }
void align_to_byte() {}
void write_stored_block(const uint8_t*, unsigned, bool) {}
