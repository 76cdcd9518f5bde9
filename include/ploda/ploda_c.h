/* libploda's C interface: one-call compression and restoring into caller
 * memory, and streams that move as far as their buffers allow on each call.
 * Every function returns PLODA_OK or a negative PLODA_E_* code (its meaning
 * in ploda_errors.h) and nothing throws; the functions on one stream are
 * called one at a time, streams on different threads run independently.
 * Only the full build (libploda) has this interface, not the segmented one. */
#ifndef PLODA_C_H
#define PLODA_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLODA_OK 0
enum {
#define PLODA_ERROR(NAME, name, number, description) PLODA_E_##NAME = -(number),
#include "ploda_errors.h"
#undef PLODA_ERROR
};

typedef struct ploda_in_buffer {
    const void* src;
    size_t size;
    size_t pos; /* bytes of src taken so far */
} ploda_in_buffer;

typedef struct ploda_out_buffer {
    void* dst;
    size_t size;
    size_t pos; /* bytes of dst written so far */
} ploda_out_buffer;

/* The largest member size bytes can give, at any level and thread count
 * (about 9/8 of size; SIZE_MAX when it does not fit in a size_t). */
size_t ploda_compress_bound(size_t size);

/* One member of src (level 1..9, no name, time 0) into dst; *written gets its
 * size. PLODA_E_OUTPUT_TOO_SMALL when it does not fit in capacity (a capacity
 * of ploda_compress_bound(size) always does). */
int ploda_compress(void* dst, size_t capacity, const void* src, size_t size, int level, size_t* written);

/* Every member of src (and LZW data, pack data, a zip's first entry) into dst;
 * *written gets the count restored (0 on failure). PLODA_E_OUTPUT_TOO_SMALL
 * when the data does not fit in capacity (nothing is written past it). */
int ploda_decompress(void* dst, size_t capacity, const void* src, size_t size, size_t* written);

/* "PLODA_E_CRC_MISMATCH" for PLODA_E_CRC_MISMATCH, "PLODA_OK" for 0, NULL for
 * a number that is no code. */
const char* ploda_error_name(int code);

/* The project version, "1.1.2". */
const char* ploda_version(void);

/* Streams. A stream call takes what it can of in (in->pos moves) and writes
 * what it can into out (out->pos moves). end != 0 says in holds the last of
 * the input; the stream is complete once that is taken and everything is
 * written. *remaining (when not NULL) gets the output bytes the stream holds
 * and has not yet written: 0 after a call with end given that took all of in
 * means complete. A
 * complete stream takes a new input on its next call (a cstream makes a new
 * member, a dstream restores a new file).
 * A stream holds output only while out has no room for it, and takes no
 * input while it holds any (it takes input 32 KiB at a time): it holds what
 * one such piece releases. For a cstream on one thread that is under 64 KiB;
 * on threads the member's output comes in large pieces, up to all of it at
 * the end, and may all be held. For a dstream it is what 64 KiB of
 * compressed input may restore to at once: about 66 MB at most for deflate
 * data, more for LZW data.
 * A stream that failed returns that same code from every later call. */
typedef struct ploda_cstream ploda_cstream;

ploda_cstream* ploda_cstream_create(void); /* NULL when memory runs out */
/* Parameters for the next member (the current one keeps its own): level 1..9
 * (5 by default), threads 0 (one per available processor) to 1024 (1 by
 * default; the bytes are the same for every count), the header's time (0). */
int ploda_cstream_set_level(ploda_cstream* s, int level);
int ploda_cstream_set_threads(ploda_cstream* s, unsigned threads);
int ploda_cstream_set_time(ploda_cstream* s, uint32_t mtime);
int ploda_cstream_compress(ploda_cstream* s, ploda_out_buffer* out, ploda_in_buffer* in, int end,
                           size_t* remaining);
void ploda_cstream_free(ploda_cstream* s); /* NULL is allowed */

typedef struct ploda_dstream ploda_dstream;

ploda_dstream* ploda_dstream_create(void); /* NULL when memory runs out */
/* 0 to 1024, checked and kept; a dstream restores on one thread. */
int ploda_dstream_set_threads(ploda_dstream* s, unsigned threads);
/* Restores every format ploda_decompress() restores; warnings (such as
 * trailing garbage) are not reported. */
int ploda_dstream_decompress(ploda_dstream* s, ploda_out_buffer* out, ploda_in_buffer* in, int end,
                             size_t* remaining);
void ploda_dstream_free(ploda_dstream* s); /* NULL is allowed */

#ifdef __cplusplus
}
#endif

#endif /* PLODA_C_H */
