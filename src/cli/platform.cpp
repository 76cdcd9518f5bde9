// Text mode for descriptors, which this system's descriptors lack. A descriptor
// marked as text converts line ends: CR LF reads as LF and LF writes as CR LF.
// Calls interrupted by a signal are made again. Owns the per-descriptor mode
// and the reading state of text descriptors.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform.h"

#include "configuration.h"

namespace {

constexpr int MAX_TRACKED = 256;
constexpr uint8_t CARRIAGE_RETURN = 13;
constexpr uint8_t LINE_FEED = 10;
constexpr uint8_t CONTROL_Z = 26;

struct TextState {
    bool text;
    bool held_return;  // a CR ended the last read; what follows decides its fate
    bool ended;        // a Ctrl-Z ended the data
};

// Standard input and output start in text mode, as the platform's do; the
// driver switches them to binary where the plain side is not text.
TextState states[MAX_TRACKED] = {{true, false, false}, {true, false, false}};

TextState* state_of(int descriptor) {
    return descriptor >= 0 && descriptor < MAX_TRACKED ? &states[descriptor] : nullptr;
}

#if !defined(MAXSEG_64K)
// A Ctrl-Z is the last byte of a disk file when nothing follows it there.
bool at_end_of_disk_file(int descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    off_t position = lseek(descriptor, 0, SEEK_CUR);
    return position >= 0 && position == status.st_size;
}
#endif

// Converts count raw bytes in place; returns the bytes kept.
size_t convert_read(TextState& state, int descriptor, uint8_t* bytes, size_t count, bool last_read) {
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
#if defined(MAXSEG_64K)
        (void)descriptor;
        if (b == CONTROL_Z) {
            state.ended = true;
            break;
        }
#else
        if (b == CONTROL_Z && i + 1 == count && at_end_of_disk_file(descriptor)) {
            state.ended = true;
            break;
        }
#endif
        if (b == CARRIAGE_RETURN) {
            if (i + 1 == count && !last_read) {
                state.held_return = true;
                break;
            }
            if (i + 1 < count && bytes[i + 1] == LINE_FEED) continue;
        }
        bytes[kept++] = b;
    }
    return kept;
}

}  // namespace

RawRead raw_read = ::read;
RawWrite raw_write = ::write;

// A signal that ends the run never returns to these calls; any other one (a
// handler installed without SA_RESTART, a debugger) must not fail them. An
// interrupted read or write has transferred nothing.
long read_uninterrupted(int descriptor, void* place, size_t count) {
    for (;;) {
        const long got = raw_read(descriptor, place, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

long write_uninterrupted(int descriptor, const void* bytes, size_t count) {
    for (;;) {
        const long written = raw_write(descriptor, bytes, count);
        if (written >= 0 || errno != EINTR) return written;
    }
}

// A character at a time: fgets(3) drops what it had of a line when a read fails.
bool read_line_uninterrupted(char* place, int room, FILE* stream) {
    int length = 0;
    while (length + 1 < room) {
        const int c = std::getc(stream);
        if (c == EOF) {
            if (!std::ferror(stream) || errno != EINTR) break;
            std::clearerr(stream);
            continue;
        }
        place[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    place[length] = '\0';
    return length > 0;
}

int open_uninterrupted(const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = open(name, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int openat_uninterrupted(int directory, const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = openat(directory, name, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

void set_text_mode(int descriptor, bool text) {
    if (TextState* state = state_of(descriptor)) *state = TextState{text, false, false};
}

bool is_text_mode(int descriptor) {
    TextState* state = state_of(descriptor);
    return state != nullptr && state->text;
}

long platform_read(int descriptor, void* place, size_t count) {
    TextState* state = state_of(descriptor);
    if (state == nullptr || !state->text) return read_uninterrupted(descriptor, place, count);
    auto* bytes = static_cast<uint8_t*>(place);
    if (count == 0) return 0;
    for (;;) {
        if (state->ended) return 0;
        size_t offset = 0;
        if (state->held_return) {
            bytes[0] = CARRIAGE_RETURN;
            offset = 1;
            state->held_return = false;
        }
        long got = offset < count ? read_uninterrupted(descriptor, bytes + offset, count - offset) : 0;
        if (got < 0) {
            if (offset == 0) return got;
            state->held_return = true;  // keep the CR for the next attempt
            return got;
        }
        size_t raw = offset + static_cast<size_t>(got);
        if (raw == 0) return 0;
        // A held CR with nothing after it in this call: the end of the data, or a
        // buffer of one byte; either way it stays a CR unless an LF follows.
        bool last_read = got == 0;
        size_t kept = convert_read(*state, descriptor, bytes, raw, last_read);
        if (kept > 0) return static_cast<long>(kept);
        // Everything was held back or dropped; read on so that 0 still means the end.
    }
}

long platform_write(int descriptor, const void* bytes, size_t count) {
    if (!is_text_mode(descriptor)) return write_uninterrupted(descriptor, bytes, count);
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint8_t converted[2 * 4096];
    size_t done = 0;
    while (done < count) {
        size_t taken = 0;
        size_t fill = 0;
        while (done + taken < count && fill + 2 <= sizeof converted) {
            uint8_t b = in[done + taken++];
            if (b == LINE_FEED) converted[fill++] = CARRIAGE_RETURN;
            converted[fill++] = b;
        }
        size_t written = 0;
        while (written < fill) {
            long n = write_uninterrupted(descriptor, converted + written, fill - written);
            if (n < 0) return done > 0 ? static_cast<long>(done) : n;
            if (n == 0) return static_cast<long>(done);
            written += static_cast<size_t>(n);
        }
        done += taken;
    }
    // The count reported is the count handed over, as the caller sees it.
    return static_cast<long>(count);
}

// An interrupted close has released the descriptor all the same: closing it
// again could close one that another thread has just been given.
int platform_close(int descriptor) {
    set_text_mode(descriptor, false);
    return close(descriptor) == 0 || errno == EINTR ? 0 : -1;
}

void widen_pipe(int descriptor) {
#if defined(F_SETPIPE_SZ)
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    // The usual limit of an unprivileged process; refused, the pipe stays as it was.
    constexpr int WIDE_PIPE = 1 << 20;
    if (fcntl(descriptor, F_GETPIPE_SZ) < WIDE_PIPE) fcntl(descriptor, F_SETPIPE_SZ, WIDE_PIPE);
#else
    (void)descriptor;
#endif
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Buffers up to the largest a heap serves come from the heaps; the heaps
    // give back only a top of free memory over the restore engine's budget.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}
