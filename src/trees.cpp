// placeholder
#include "ploda.h"
// Recording a symbol answers false and finishing a block returns 0.
void prepare_block_coder() {}
bool record_symbol(unsigned, unsigned) { return false; }
uint32_t finish_block(const uint8_t*, uint32_t, bool) { return 0; }
