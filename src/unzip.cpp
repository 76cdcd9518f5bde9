// placeholder
#include "ploda.h"
// Expanding returns 0 and the zip check returns 1, whatever the arguments.
int expand_member(int, int) { return 0; }
int check_zip_entry(int) { return 1; }
