// The program's build configuration. The segmented build (ploda16) keeps to
// the limits of a small machine: no object over 64 KB (MAXSEG_64K) and no
// directory recursion (NO_DIR); the full build has neither limit.
#pragma once

#if defined(PLODA_SEGMENTED)
#define MAXSEG_64K 1
#define NO_DIR 1
#endif
