// Shared declarations of ploda: the two process-wide records, the buffers and
// counters every coder shares, the byte steps, method numbers, exit statuses and
// the deflate code tables. Each module's own state stays in its source file.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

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

// ---------------------------------------------------------------------------
// Settings and the file being treated (ploda.cpp).

constexpr int MAX_SUFFIX_LENGTH = 30;
// The name buffers of CurrentFile: the platform's longest path in the full
// build, 260 bytes in the segmented one.
#if defined(PLODA_SEGMENTED)
constexpr size_t NAME_BUFFER_SIZE = 260;
#else
constexpr size_t NAME_BUFFER_SIZE = PATH_MAX;
#endif
// A name stored in a member header must fit, with its zero byte, in the first
// STORED_NAME_ROOM bytes of output_name, in both builds.
constexpr size_t STORED_NAME_ROOM = 260;

// A work routine treats one member: input and output descriptors in,
// 0 on success or non-zero after the failure has been reported.
using WorkRoutine = int (*)(int input_fd, int output_fd);

struct Settings {
    bool ascii = false;
    bool write_to_stdout = false;
    bool decompress = false;
    int force = 0;
    bool recurse = false;
    int verbose = 0;
    bool quiet = false;
    bool test = false;
    int compression_level = 5;
    char suffix[MAX_SUFFIX_LENGTH + 1] = ".pd";
    size_t suffix_length = 3;
    const char* program_name = "ploda";
    bool interactive = false;
    char* env_option_copy = nullptr;
    char** merged_arguments = nullptr;
    WorkRoutine work_routine = nullptr;
};

struct CurrentFile {
    char input_name[NAME_BUFFER_SIZE];
    char output_name[NAME_BUFFER_SIZE];
    int input_fd;
    int output_fd;
    struct stat input_status;
    time_t modification_time;
    bool name_shortened;
    // Set exactly while an unfinished output file exists; read by the signal catcher.
    volatile sig_atomic_t output_incomplete;
    // The temporary that will replace an existing output_name, in its directory;
    // empty while the output is written under its own name.
    char temporary_name[NAME_BUFFER_SIZE];
    int current_method;
};

extern Settings settings;
extern CurrentFile current_file;

// The program entry: never returns.
[[noreturn]] void start_program(int argument_count, char** argument_vector);
// Start-up and the two ways the process ends (ploda.cpp).
char* merge_env_options(int& argument_count, char**& argument_vector, const char* variable_name);
void print_usage();
void print_help();
void print_licence();
void print_version();
[[noreturn]] void terminate_program(int status);
[[noreturn]] void abandon_run(int signal_number);

// Tests and fuzz targets may take over the end of the process: when set,
// terminate_program calls it (it must not return) instead of exiting.
using ExitHandler = void (*)(int status);
extern ExitHandler exit_handler;

// Per-file treatment and naming (ploda.cpp).
void process_standard_input();
void process_named_file(const char* operand);
void process_directory(const char* directory_name);
int open_output_file();
int make_room_for_output();
void carry_attributes_over(const struct stat& status);
void restore_times(const char* name, const struct stat& status);
// Naming rules: results 0 done, 1 refused after an error, 2 skipped after a warning.
const char* find_known_suffix(const char* name);
int derive_output_name();
int locate_input(const char* operand, struct stat& status);
int status_of(const char* name, struct stat& status);
bool same_file_status(const struct stat& a, const struct stat& b);
bool name_is_truncated(const char* name, const struct stat& status);
bool shorten_output_name();

// ---------------------------------------------------------------------------
// Diagnostics and exit status (util.cpp).

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_WARNING = 2;

extern int exit_status;

// The warning/error rule: a warning raises the status from 0 to 2, an error sets 1.
inline void note_warning() {
    if (exit_status == EXIT_OK) exit_status = EXIT_WARNING;
}
inline void note_error() { exit_status = EXIT_ERROR; }

[[noreturn]] void fatal_error(const char* text);
[[noreturn]] void report_read_failure();
[[noreturn]] void report_write_failure();
void print_ratio(int64_t numerator, int64_t denominator);

// ---------------------------------------------------------------------------
// Buffers, counters and byte steps (util.cpp).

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

extern uint8_t input_buffer[INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK];
extern uint8_t output_buffer[OUTPUT_BUFFER_SIZE + OUTPUT_BUFFER_SLACK];
extern uint8_t window[WINDOW_BYTES + WINDOW_MARGIN];
extern uint16_t distance_buffer[DISTANCE_BUFFER_ENTRIES];
#if defined(MAXSEG_64K)
// Two separate 64 KB objects: the compressor's chains and heads, the LZW
// decoder's prefix codes of even and odd codes.
extern uint16_t chain_links[PREFIX_TABLE_ENTRIES / 2];
extern uint16_t hash_heads[PREFIX_TABLE_ENTRIES / 2];
#else
extern uint16_t prefix_table[PREFIX_TABLE_ENTRIES];
inline constexpr uint16_t* chain_links = prefix_table;
inline constexpr uint16_t* hash_heads = prefix_table + PREFIX_TABLE_ENTRIES / 2;
#endif

extern BufferIndex input_length;
extern BufferIndex input_position;
extern BufferIndex output_fill;
// Bytes read and written for the current file; a member trailer keeps the
// length modulo 2^32, but the counts themselves do not wrap.
extern uint64_t input_count;
extern uint64_t output_count;
extern uint32_t crc_register;
extern uint32_t plain_crc;

void reset_buffers();
int refill_input();
inline int next_input_byte() {
    return input_position < input_length ? input_buffer[input_position++] : refill_input();
}
void flush_output();
void drain_window();
// Moves count input bytes unchanged into window, draining it whenever it fills.
void copy_input_to_window(uint32_t count);
unsigned read_plain_input(uint8_t* place, unsigned count);
void write_all(int descriptor, const uint8_t* bytes, size_t count);
uint32_t accumulate_crc(const uint8_t* bytes, size_t count);
void* allocate_or_fail(size_t size);

// Append steps of the compressed output (bits.cpp keeps the bit writer).
inline void put_output_byte(unsigned b) {
    output_buffer[output_fill++] = static_cast<uint8_t>(b);
    if (output_fill == OUTPUT_BUFFER_SIZE) flush_output();
}
inline void put_output_word(unsigned w) {
    if (output_fill < OUTPUT_BUFFER_SIZE - 2) {
        output_buffer[output_fill] = static_cast<uint8_t>(w);
        output_buffer[output_fill + 1] = static_cast<uint8_t>(w >> 8);
        output_fill = static_cast<BufferIndex>(output_fill + 2);
    } else {
        put_output_byte(w & 0xFF);
        put_output_byte((w >> 8) & 0xFF);
    }
}

// Name helpers (util.cpp).
char* base_name_of(char* path);
void fold_to_lower(char* text);

// ---------------------------------------------------------------------------
// Platform layer (platform.cpp): what the descriptors of this system lack.
// A descriptor in text mode converts line ends on the plain side of -a.

void set_text_mode(int descriptor, bool text);
bool is_text_mode(int descriptor);
// read/write with the conversions of text mode; same results as read(2)/write(2).
long platform_read(int descriptor, void* place, size_t count);
long platform_write(int descriptor, const void* bytes, size_t count);
int platform_close(int descriptor);
// The system calls underneath, replaceable so tests can make them fail.
using RawRead = ssize_t (*)(int, void*, size_t);
using RawWrite = ssize_t (*)(int, const void*, size_t);
extern RawRead raw_read;
extern RawWrite raw_write;

// ---------------------------------------------------------------------------
// Member formats (ploda.cpp probe, zip.cpp writer, unzip.cpp reader).

constexpr int METHOD_STORED = 0;
constexpr int METHOD_LZW = 1;
constexpr int METHOD_PACKED = 2;
constexpr int METHOD_DEFLATED = 8;
constexpr int PROBE_FAILED = -1;
constexpr int PROBE_TRAILING = -2;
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

extern int member_number;
extern bool final_member;
extern uint32_t member_overhead;
// Zip entry flags, set by check_zip_entry and cleared by expand_member.
extern bool entry_from_zip;
extern bool entry_has_descriptor;

// After a member: refills input_buffer when it is used up and tells whether
// unread input remains, so a further member is probed; false only at the real
// end of the input.
bool more_input_follows();
// Makes at least `count` unread bytes available in input_buffer (keeping the
// unread ones), unless the input ends first; returns whether they are there.
bool input_ahead(unsigned count);

int probe_format(int input_fd);
int compress_member(int input_fd, int output_fd);
int expand_member(int input_fd, int output_fd);
int check_zip_entry(int input_fd);
int expand_lzw(int input_fd, int output_fd);
int expand_packed(int input_fd, int output_fd);

// ---------------------------------------------------------------------------
// Deflate compressor (deflate.cpp, trees.cpp, bits.cpp).

extern unsigned scan_pos;
extern int32_t block_origin;

void prepare_matcher(int level, uint16_t& extra_flags);
uint32_t encode_input();

void prepare_block_coder();
bool record_symbol(unsigned distance, unsigned value);
uint32_t finish_block(const uint8_t* bytes, uint32_t stored_length, bool last);

// The block coder's code trees (trees.cpp); tests read the code lengths.
struct CodeNode {
    uint16_t freq_or_code;      // frequency while building, then the bit-reversed code
    uint16_t parent_or_length;  // parent index while building, then the code length
};
constexpr int LITERAL_NODES = 2 * 286 + 1;
constexpr int DISTANCE_NODES = 2 * 30 + 1;
constexpr int LENGTH_NODES = 2 * 19 + 1;
extern CodeNode literal_tree[LITERAL_NODES];
extern CodeNode distance_tree[DISTANCE_NODES];
extern CodeNode length_tree[LENGTH_NODES];

// The compressor's input source, bound by prepare_bit_writer (bits.cpp).
using InputSource = unsigned (*)(uint8_t* place, unsigned count);
extern InputSource compressor_input;

void prepare_bit_writer(int output_descriptor);
unsigned reverse_bits(unsigned value, int n);

// The bit accumulator (bits.cpp): bits enter at pending_bit_count and up.
// put_bits is inline because the block coder calls it once per symbol.
extern uint16_t pending_bits;
extern int pending_bit_count;
inline void put_bits(unsigned value, int n) {
    if (pending_bit_count > 16 - n) {
        pending_bits = static_cast<uint16_t>(pending_bits | (value << pending_bit_count));
        put_output_word(pending_bits);
        pending_bits = static_cast<uint16_t>(value >> (16 - pending_bit_count));
        pending_bit_count += n - 16;
    } else {
        pending_bits = static_cast<uint16_t>(pending_bits | (value << pending_bit_count));
        pending_bit_count += n;
    }
}
void align_to_byte();
void write_stored_block(const uint8_t* bytes, unsigned length, bool with_header);

// ---------------------------------------------------------------------------
// Inflate decompressor (inflate.cpp).

enum InflateResult { INFLATE_OK = 0, INFLATE_BAD_DATA = 1, INFLATE_MALFORMED = 2, INFLATE_NO_MEMORY = 3 };
int decode_deflate_stream();

// One slot of a decoding table. tag 0..13: a length or distance symbol with
// that many extra bits and its base in value; TAG_END_OF_BLOCK; TAG_LITERAL: value
// is the symbol itself; 17..31: a link to a sub-table indexed by tag - 16 bits;
// TAG_INVALID: no code (value unset) or a symbol that never occurs.
struct DecodeEntry {
    uint8_t tag;
    uint8_t used_bits;  // code bits this slot accounts for at its own level
    union {
        uint16_t value;
        DecodeEntry* subtable;
    };
};
constexpr uint8_t TAG_END_OF_BLOCK = 15;
constexpr uint8_t TAG_LITERAL = 16;
constexpr uint8_t TAG_INVALID = 99;

enum TableResult { TABLE_COMPLETE = 0, TABLE_INCOMPLETE = 1, TABLE_OVERSUBSCRIBED = 2, TABLE_NO_MEMORY = 3 };

// Root widths proposed for the codes of dynamic blocks.
inline constexpr unsigned LITERAL_ROOT_BITS = 9;
inline constexpr unsigned DISTANCE_ROOT_BITS = 6;

// Builds the lookup tables of a canonical code from its lengths (0 = unused).
// Symbols below simple_count stand for themselves; the others take their tag
// from extra[] and their value from base[] (indexed by symbol - simple_count).
// root_width is the proposed width on entry and the width used on return; root
// is null for an empty code. Returns a TableResult; on TABLE_COMPLETE and
// TABLE_INCOMPLETE the caller releases the tables.
int build_decode_table(const unsigned* lengths, unsigned symbol_count, unsigned simple_count, const uint16_t* base,
                       const uint16_t* extra, DecodeEntry*& root, unsigned& root_width);
// Frees every table of the code whose root is given (null frees nothing); returns 0.
int release_decode_table(DecodeEntry* root);
// Where the tables' memory comes from and goes back to (the heap). Tests
// replace the pair to make an allocation fail and count what is released.
using TableAllocator = void* (*)(size_t);
using TableReleaser = void (*)(void*);
extern TableAllocator table_allocator;
extern TableReleaser table_releaser;

// The deflate code tables, used by both coders.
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
