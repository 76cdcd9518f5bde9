// What every coder shares: the build configuration, the buffer sizes, the
// method numbers and signatures of the formats, and the deflate code tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ploda/ploda.h"

// ---------------------------------------------------------------------------
// Build configuration. The segmented build (ploda16) keeps every large array a
// separate object of at most 64 KB, uses 16-bit buffer indices and has no
// directory recursion; the full build (ploda) lists DIRENT.
#if defined(PLODA_SEGMENTED)
#define MAXSEG_64K 1
#define NO_DIR 1
using BufferIndex = uint16_t;
#else
using BufferIndex = unsigned;
#endif

// The one check of a compression level: 1 to 9, else Error(invalid_argument).
inline void check_level(int level) {
    if (level < 1 || level > 9) throw ploda::Error(ploda::ErrorCode::invalid_argument, "bad pack level");
}

// A thread count above MAX_THREADS: Error(invalid_argument).
// The threads a count asks for: 0 is one per available processor.
inline unsigned threads_meant(unsigned threads) { return threads == 0 ? ploda::available_processors() : threads; }

inline void check_threads(unsigned threads) {
    if (threads > ploda::MAX_THREADS) throw ploda::Error(ploda::ErrorCode::invalid_argument, "too many threads");
}

// ---------------------------------------------------------------------------
// Buffer sizes.

constexpr unsigned INPUT_BUFFER_SIZE = 32768;
constexpr unsigned INPUT_BUFFER_SLACK = 64;
constexpr unsigned OUTPUT_BUFFER_SIZE = 16384;
constexpr unsigned OUTPUT_BUFFER_SLACK = 2048;
constexpr unsigned WINDOW_SIZE = 32768;          // the decoders' circular history
constexpr unsigned WINDOW_BYTES = 2 * WINDOW_SIZE;
#if defined(MAXSEG_64K)
constexpr unsigned WINDOW_MARGIN = 0;            // the compressor bounds its comparisons
#else
constexpr unsigned WINDOW_MARGIN = 512;          // room for look-ahead reads past the end
#endif
constexpr unsigned DISTANCE_BUFFER_ENTRIES = 32768;
constexpr unsigned PREFIX_TABLE_ENTRIES = 65536;

// ---------------------------------------------------------------------------
// Methods, signatures and header flags of the formats read and written.

// The method numbers are public (ploda.h).
using ploda::METHOD_STORED;
using ploda::METHOD_LZW;
using ploda::METHOD_PACKED;
using ploda::METHOD_DEFLATED;
using ploda::PROBE_FAILED;
using ploda::PROBE_TRAILING;
constexpr uint8_t SYSTEM_CODE = 6;

// Member signatures and header flags.
constexpr uint8_t SIGNATURE_MEMBER[2] = {0x1F, 0x8B};
constexpr uint8_t SIGNATURE_OLD_MEMBER[2] = {0x1F, 0x9E};
constexpr uint8_t SIGNATURE_LZW[2] = {0x1F, 0x9D};
constexpr uint8_t SIGNATURE_PACK[2] = {0x1F, 0x1E};
constexpr uint8_t SIGNATURE_ZIP_LOCAL[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr unsigned FLAG_MULTI_PART = 0x02;
constexpr unsigned FLAG_EXTRA = 0x04;
constexpr unsigned FLAG_NAME = 0x08;
constexpr unsigned FLAG_COMMENT = 0x10;
constexpr unsigned FLAG_ENCRYPTED = 0x20;
constexpr unsigned FLAG_RESERVED = 0xC0;
constexpr unsigned ZIP_LOCAL_HEADER_SIZE = 30;
constexpr unsigned ZIP_DESCRIPTOR_SIZE = 16;

// ---------------------------------------------------------------------------
// The deflate code tables, used by both coders.
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;
inline constexpr uint16_t LENGTH_BASE[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                             35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
inline constexpr uint16_t LENGTH_EXTRA[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                              3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
inline constexpr uint16_t DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                               33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint16_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
inline constexpr uint16_t LOW_BIT_MASK[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
                                              0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};
