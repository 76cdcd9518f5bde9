/* A C11 program on the installed C interface alone: a member made and
 * restored in one call each, the same through the streams with buffers of a
 * few bytes, and damage reported by its code and name. Prints the library's
 * version; a failed check is named on standard error and the status is 1. */
#include <ploda/ploda_c.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { DATA_SIZE = 100000, LEVEL = 6 };

static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

/* Compresses data through a stream, in pieces of 7 bytes into an output of
 * 5 bytes a call; returns the member's size, 0 on failure. */
static size_t stream_compress(const unsigned char* data, size_t size, unsigned char* member, size_t capacity) {
    ploda_cstream* stream = ploda_cstream_create();
    if (stream == NULL) return 0;
    expect(ploda_cstream_set_level(stream, LEVEL) == PLODA_OK, "set_level");
    expect(ploda_cstream_set_threads(stream, 2) == PLODA_OK, "set_threads");
    expect(ploda_cstream_set_time(stream, 0) == PLODA_OK, "set_time");
    size_t fed = 0, made = 0;
    for (;;) {
        size_t piece = size - fed < 7 ? size - fed : 7;
        ploda_in_buffer in = {data + fed, piece, 0};
        ploda_out_buffer out = {member + made, capacity - made < 5 ? capacity - made : 5, 0};
        int end = fed + piece == size;
        size_t remaining = 0;
        int code = ploda_cstream_compress(stream, &out, &in, end, &remaining);
        if (code != PLODA_OK || (in.pos == 0 && out.pos == 0 && out.size != 0)) {
            fprintf(stderr, "stream compression: %s\n", ploda_error_name(code));
            made = 0;
            break;
        }
        fed += in.pos;
        made += out.pos;
        if (end && in.pos == in.size && remaining == 0) break;
        if (made == capacity) {
            made = 0;
            break;
        }
    }
    ploda_cstream_free(stream);
    return made;
}

/* Restores a member through a stream, in pieces of 3 bytes into an output of
 * 11 bytes a call; returns the code of the first failure, else PLODA_OK with
 * the size restored in *size. */
static int stream_decompress(const unsigned char* member, size_t size, unsigned char* data, size_t capacity,
                             size_t* restored) {
    ploda_dstream* stream = ploda_dstream_create();
    if (stream == NULL) return PLODA_E_OUT_OF_MEMORY;
    expect(ploda_dstream_set_threads(stream, 1) == PLODA_OK, "dstream set_threads");
    size_t fed = 0, made = 0;
    int code = PLODA_OK;
    for (;;) {
        size_t piece = size - fed < 3 ? size - fed : 3;
        ploda_in_buffer in = {member + fed, piece, 0};
        ploda_out_buffer out = {data + made, capacity - made < 11 ? capacity - made : 11, 0};
        int end = fed + piece == size;
        size_t remaining = 0;
        code = ploda_dstream_decompress(stream, &out, &in, end, &remaining);
        if (code != PLODA_OK) {
            /* A failed stream keeps its code. */
            ploda_in_buffer more = {member, 1, 0};
            ploda_out_buffer room = {data, 1, 0};
            expect(ploda_dstream_decompress(stream, &room, &more, 1, &remaining) == code,
                   "a failed stream stays failed");
            break;
        }
        if (in.pos == 0 && out.pos == 0 && out.size != 0 && !(end && remaining == 0)) {
            expect(0, "stream restore makes progress");
            code = PLODA_E_INVALID_ARGUMENT;
            break;
        }
        fed += in.pos;
        made += out.pos;
        if (end && in.pos == in.size && remaining == 0) break;
        if (made == capacity) {
            code = PLODA_E_OUTPUT_TOO_SMALL;
            break;
        }
    }
    ploda_dstream_free(stream);
    *restored = made;
    return code;
}

int main(void) {
    unsigned char* data = malloc(DATA_SIZE);
    unsigned char* restored = malloc(DATA_SIZE);
    size_t bound = ploda_compress_bound(DATA_SIZE);
    unsigned char* member = malloc(bound);
    unsigned char* streamed = malloc(bound);
    if (data == NULL || restored == NULL || member == NULL || streamed == NULL) return 1;
    uint32_t x = 1;
    for (size_t i = 0; i < DATA_SIZE; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (unsigned char)("abcdefgh \n"[(x >> 16) % 10]);
    }

    size_t size = 0, written = 0;
    expect(ploda_compress(member, bound, data, DATA_SIZE, LEVEL, &size) == PLODA_OK, "ploda_compress");
    expect(size > 0 && size < DATA_SIZE, "the member is smaller than the data");
    expect(ploda_decompress(restored, DATA_SIZE, member, size, &written) == PLODA_OK, "ploda_decompress");
    expect(written == DATA_SIZE && memcmp(restored, data, DATA_SIZE) == 0, "the data comes back");

    size_t streamed_size = stream_compress(data, DATA_SIZE, streamed, bound);
    expect(streamed_size == size && memcmp(streamed, member, size) == 0, "the stream makes the same member");
    memset(restored, 0, DATA_SIZE);
    expect(stream_decompress(member, size, restored, DATA_SIZE, &written) == PLODA_OK, "stream restore");
    expect(written == DATA_SIZE && memcmp(restored, data, DATA_SIZE) == 0, "the stream restores the data");

    /* The trailer's CRC, damaged: refused by its code, in one call and streamed. */
    member[size - 8] ^= 1;
    expect(ploda_decompress(restored, DATA_SIZE, member, size, &written) == PLODA_E_CRC_MISMATCH, "crc refused");
    expect(stream_decompress(member, size, restored, DATA_SIZE, &written) == PLODA_E_CRC_MISMATCH,
           "crc refused by the stream");
    expect(strcmp(ploda_error_name(PLODA_E_CRC_MISMATCH), "PLODA_E_CRC_MISMATCH") == 0, "error name");
    expect(strcmp(ploda_error_name(PLODA_OK), "PLODA_OK") == 0, "name of PLODA_OK");
    member[size - 8] ^= 1;
    expect(ploda_decompress(restored, DATA_SIZE - 1, member, size, &written) == PLODA_E_OUTPUT_TOO_SMALL,
           "too little room");

    printf("%s\n", ploda_version());
    free(data);
    free(restored);
    free(member);
    free(streamed);
    return failures == 0 ? 0 : 1;
}
