// Preloaded into the programs by the fault tests: makes file calls fail,
// stall or pause on request, and imitates a file system that truncates long
// names. Owns the table of descriptors it watches. Driven by the environment,
// where a name is a pattern of shell wildcards matched against base names
// (".ploda*" is any output under way, under its temporary name):
//   PLODA_FAULT_READ=name:bytes   reads of a file of that base name fail (EIO) after bytes
//   PLODA_FAULT_WRITE=name:bytes  writes to such a file fail (ENOSPC) after bytes
//   PLODA_FAULT_STALL=name:marker the second read of such a file creates marker and waits for ever
//   PLODA_FAULT_SLOW=name:ms      every read of such a file waits that many milliseconds first
//   PLODA_FAULT_PAUSE=name:marker the first status or open of such a name, once done, creates
//                                 marker and waits until it is removed (the test changes files then)
//   PLODA_FAULT_NAME_MAX=n        final name components longer than n are cut to n
//   PLODA_FAULT_STAT_SIGNAL=name  asking for the status of such a name raises SIGTERM
//   PLODA_FAULT_FSYNC=name        syncing a file or directory of that base name fails (EIO)
//   PLODA_FAULT_NOREPLACE=calls   "rename": a rename that must not replace fails (EINVAL), as on a
//                                 file system without it; "rename+link": new links fail too (EPERM)
//   PLODA_FAULT_LOG=path          each fsync, unlink, rename and link is appended to that file as a
//                                 line "fsync NAME" (the name it was opened under), "unlink NAME",
//                                 "rename FROM TO" or "link FROM TO"; and each thread started as a
//                                 line "thread"
//   PLODA_FAULT_SWAP=name:target  the first open for reading of such a file first replaces it by a
//                                 symbolic link to target, or by a named pipe when target is empty
//   PLODA_FAULT_EINTR=name:n      the first n opens of such a file fail with EINTR, and so do the
//                                 first n reads and the first n writes of each of its descriptors and
//                                 its close (which closes it all the same); "stdin" and "stdout"
//                                 are descriptors 0 and 1
//   PLODA_FAULT_READ_ONCE=name:bytes  once bytes have been read from such a file, one read fails
//                                 (EIO) and the later ones go on
//   PLODA_FAULT_CLOSE=name        closing such a file fails (EIO) after closing it; "stdout" is descriptor 1
//   PLODA_FAULT_UNLINK=name       removing such a name fails (EIO) and leaves it
//   PLODA_FAULT_READDIR=n         the n-th read of a directory listing (from 1) fails (EIO)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int MAX_WATCHED = 1024;
enum Watch { NONE, FAIL_READ, FAIL_WRITE, STALL, SLOW };

struct Watched {
    Watch kind;
    long limit;
    long done;
};

Watched watched[MAX_WATCHED];
// The name each watched descriptor was opened under, for the call log.
constexpr size_t MAX_LOGGED_NAME = 256;
char opened_name[MAX_WATCHED][MAX_LOGGED_NAME];

template <typename Function>
Function next_symbol(Function& cache, const char* name) {
    if (cache == nullptr) cache = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    return cache;
}

const char* base_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool base_matches(const char* pattern, const char* path) { return fnmatch(pattern, base_of(path), 0) == 0; }

// Whether the variable names this path's base name; the text after ':' goes to rest.
bool names_path(const char* variable, const char* path, char* rest, size_t rest_size) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return false;
    const char* colon = std::strchr(value, ':');
    if (colon == nullptr) return false;
    char pattern[512];
    size_t length = static_cast<size_t>(colon - value);
    if (length >= sizeof pattern) return false;
    std::memcpy(pattern, value, length);
    pattern[length] = '\0';
    if (!base_matches(pattern, path)) return false;
    std::strncpy(rest, colon + 1, rest_size - 1);
    rest[rest_size - 1] = '\0';
    return true;
}

void watch_descriptor(int fd, const char* path) {
    if (fd < 0 || fd >= MAX_WATCHED) return;
    char rest[512];
    watched[fd] = Watched{NONE, 0, 0};
    std::strncpy(opened_name[fd], path, MAX_LOGGED_NAME - 1);
    opened_name[fd][MAX_LOGGED_NAME - 1] = '\0';
    if (names_path("PLODA_FAULT_READ", path, rest, sizeof rest))
        watched[fd] = Watched{FAIL_READ, std::atol(rest), 0};
    else if (names_path("PLODA_FAULT_WRITE", path, rest, sizeof rest))
        watched[fd] = Watched{FAIL_WRITE, std::atol(rest), 0};
    else if (names_path("PLODA_FAULT_STALL", path, rest, sizeof rest))
        watched[fd] = Watched{STALL, 0, 0};
    else if (names_path("PLODA_FAULT_SLOW", path, rest, sizeof rest))
        watched[fd] = Watched{SLOW, std::atol(rest), 0};
}

const char* stall_marker() {
    const char* value = std::getenv("PLODA_FAULT_STALL");
    const char* colon = value != nullptr ? std::strchr(value, ':') : nullptr;
    return colon != nullptr ? colon + 1 : nullptr;
}

// The path as a truncating file system would keep it (in a static buffer).
const char* as_stored(const char* path) {
    const char* value = std::getenv("PLODA_FAULT_NAME_MAX");
    if (value == nullptr || path == nullptr) return path;
    size_t limit = static_cast<size_t>(std::atol(value));
    const char* base = base_of(path);
    size_t base_length = std::strlen(base);
    if (base_length <= limit) return path;
    static thread_local char stored[4096];
    size_t keep = static_cast<size_t>(base - path) + limit;
    if (keep >= sizeof stored) return path;
    std::memcpy(stored, path, keep);
    stored[keep] = '\0';
    return stored;
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using StatAtFunction = int (*)(int, const char*, struct stat*, int);
using UnlinkAtFunction = int (*)(int, const char*, int);
using ReadDirFunction = struct dirent* (*)(DIR*);
using RenameAtFunction = int (*)(int, const char*, int, const char*);
using RenameAt2Function = int (*)(int, const char*, int, const char*, unsigned);
using LinkAtFunction = int (*)(int, const char*, int, const char*, int);
using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using ThreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using CloseFunction = int (*)(int);
using StatFunction = int (*)(const char*, struct stat*);
using UnlinkFunction = int (*)(const char*);
using UtimensatFunction = int (*)(int, const char*, const struct timespec*, int);
using FsyncFunction = int (*)(int);
using RenameFunction = int (*)(const char*, const char*);

OpenFunction real_open;
OpenAtFunction real_openat;
StatAtFunction real_fstatat;
StatFunction real_lstat;
UnlinkAtFunction real_unlinkat;
ReadDirFunction real_readdir;
RenameAtFunction real_renameat;
RenameAt2Function real_renameat2;
LinkAtFunction real_linkat;
ReadFunction real_read;
WriteFunction real_write;
CloseFunction real_close;
StatFunction real_stat;
UnlinkFunction real_unlink;
UtimensatFunction real_utimensat;
FsyncFunction real_fsync;

// Appends "call NAME" (and " OTHER" when given) to the call log.
void log_call(const char* call, const char* name, const char* other = nullptr) {
    const char* log = std::getenv("PLODA_FAULT_LOG");
    if (log == nullptr) return;
    char line[2 * MAX_LOGGED_NAME + 16];
    size_t length = std::strlen(call);
    std::memcpy(line, call, length);
    for (const char* text : {name, other}) {
        if (text == nullptr) continue;
        size_t text_length = std::strlen(text);
        if (text_length > MAX_LOGGED_NAME) text_length = MAX_LOGGED_NAME;
        line[length++] = ' ';
        std::memcpy(line + length, text, text_length);
        length += text_length;
    }
    line[length++] = '\n';
    int fd = next_symbol(real_open, "open")(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    if (next_symbol(real_write, "write")(fd, line, length) < 0) {
        // The test finds the line missing.
    }
    next_symbol(real_close, "close")(fd);
}

RenameFunction real_rename;

// After the first status or open of a name that PLODA_FAULT_PAUSE names: the
// marker appears, and the program waits until the test removes it.
void pause_after(const char* path) {
    static bool paused = false;
    char marker[512];
    if (paused || path == nullptr || !names_path("PLODA_FAULT_PAUSE", path, marker, sizeof marker)) return;
    paused = true;
    int made = next_symbol(real_open, "open")(marker, O_WRONLY | O_CREAT, 0600);
    if (made >= 0) next_symbol(real_close, "close")(made);
    struct stat status;
    while (next_symbol(real_stat, "stat")(marker, &status) == 0) {
        const struct timespec moment = {0, 2000000};
        nanosleep(&moment, nullptr);
    }
}

// Whether PLODA_FAULT_UNLINK refuses to remove this name (errno set).
bool removal_refused(const char* path) {
    const char* failing = std::getenv("PLODA_FAULT_UNLINK");
    if (failing == nullptr || path == nullptr || !base_matches(failing, path)) return false;
    errno = EIO;
    return true;
}

// Whether this read of a listing is the one PLODA_FAULT_READDIR fails (errno set).
bool listing_read_fails() {
    static long reads = 0;
    const char* value = std::getenv("PLODA_FAULT_READDIR");
    if (value == nullptr || ++reads != std::atol(value)) return false;
    errno = EIO;
    return true;
}

// Whether PLODA_FAULT_NOREPLACE refuses this call ("rename" or "link").
bool refused_by_file_system(const char* call) {
    const char* value = std::getenv("PLODA_FAULT_NOREPLACE");
    return value != nullptr && std::strstr(value, call) != nullptr;
}

void raise_on_status(const char* path) {
    const char* signalled = std::getenv("PLODA_FAULT_STAT_SIGNAL");
    if (signalled != nullptr && path != nullptr && base_matches(signalled, path)) raise(SIGTERM);
}

// Replaces the file between the program's look at its name and its open.
void swap_before_open(const char* path) {
    static bool swapped = false;
    char target[512];
    if (swapped || !names_path("PLODA_FAULT_SWAP", path, target, sizeof target)) return;
    swapped = true;
    next_symbol(real_unlink, "unlink")(path);
    if (target[0] == '\0')
        mkfifo(path, 0600);
    else
        symlink(target, path);
}

// Interrupted and transient failures, kept apart from the watches above: a
// descriptor may carry one of those as well.
struct Interruptions {
    long reads;
    long writes;
    bool close_interrupted;
    bool close_fails;
    long read_once_at;  // 1 + the bytes read before the one failing read; 0: none
    long read_so_far;
};
Interruptions interruptions[MAX_WATCHED];
long opens_interrupted = 0;

long number_after(const char* variable, const char* path) {
    char rest[64];
    return names_path(variable, path, rest, sizeof rest) ? std::atol(rest) : -1;
}

bool names_base(const char* variable, const char* path) {
    const char* value = std::getenv(variable);
    return value != nullptr && base_matches(value, path);
}

void interrupt_descriptor(int fd, const char* path) {
    if (fd < 0 || fd >= MAX_WATCHED) return;
    const long n = number_after("PLODA_FAULT_EINTR", path);
    interruptions[fd] = Interruptions{n > 0 ? n : 0, n > 0 ? n : 0, n > 0, names_base("PLODA_FAULT_CLOSE", path),
                                      number_after("PLODA_FAULT_READ_ONCE", path) + 1, 0};
}

// Whether this open is to fail with EINTR.
bool open_interrupted(const char* path) {
    const long n = number_after("PLODA_FAULT_EINTR", path);
    if (opens_interrupted >= n) return false;
    opens_interrupted++;
    errno = EINTR;
    return true;
}

__attribute__((constructor)) void interrupt_standard_streams() {
    interrupt_descriptor(0, "stdin");
    interrupt_descriptor(1, "stdout");
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    static ThreadCreateFunction real_create;
    log_call("thread", nullptr);
    return next_symbol(real_create, "pthread_create")(thread, attributes, start, argument);
}

int open(const char* path, int flags, ...) {
    if (!(flags & O_CREAT)) swap_before_open(path);
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (open_interrupted(path)) return -1;
    int fd = next_symbol(real_open, "open")(as_stored(path), flags, mode);
    if (fd >= 0) watch_descriptor(fd, path);
    if (fd >= 0) interrupt_descriptor(fd, path);
    const int error = errno;
    pause_after(path);
    errno = error;
    return fd;
}

int openat(int directory, const char* path, int flags, ...) {
    if (!(flags & O_CREAT)) swap_before_open(path);
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (open_interrupted(path)) return -1;
    int fd = next_symbol(real_openat, "openat")(directory, as_stored(path), flags, mode);
    if (fd >= 0) watch_descriptor(fd, path);
    if (fd >= 0) interrupt_descriptor(fd, path);
    const int error = errno;
    pause_after(path);
    errno = error;
    return fd;
}

ssize_t read(int fd, void* place, size_t count) {
    if (fd >= 0 && fd < MAX_WATCHED) {
        Interruptions& i = interruptions[fd];
        if (i.reads > 0) {
            i.reads--;
            errno = EINTR;
            return -1;
        }
        if (i.read_once_at > 0) {
            if (i.read_so_far + 1 >= i.read_once_at) {
                i.read_once_at = 0;
                errno = EIO;
                return -1;
            }
            const size_t allowed = static_cast<size_t>(i.read_once_at - 1 - i.read_so_far);
            if (count > allowed) count = allowed;
        }
    }
    if (fd >= 0 && fd < MAX_WATCHED) {
        Watched& w = watched[fd];
        // The first read goes through, so the program is under way when it stalls.
        if (w.kind == STALL && w.done++ > 0) {
            if (const char* marker = stall_marker()) {
                int made = next_symbol(real_open, "open")(marker, O_WRONLY | O_CREAT, 0600);
                if (made >= 0) next_symbol(real_close, "close")(made);
            }
            for (;;) pause();
        }
        if (w.kind == SLOW) {
            const struct timespec pause_for = {w.limit / 1000, (w.limit % 1000) * 1000000};
            nanosleep(&pause_for, nullptr);
        }
        if (w.kind == FAIL_READ) {
            if (w.done >= w.limit) {
                errno = EIO;
                return -1;
            }
            size_t allowed = static_cast<size_t>(w.limit - w.done);
            if (count > allowed) count = allowed;
            ssize_t got = next_symbol(real_read, "read")(fd, place, count);
            if (got > 0) w.done += got;
            return got;
        }
    }
    ssize_t got = next_symbol(real_read, "read")(fd, place, count);
    if (got > 0 && fd >= 0 && fd < MAX_WATCHED) interruptions[fd].read_so_far += got;
    return got;
}

ssize_t write(int fd, const void* bytes, size_t count) {
    if (fd >= 0 && fd < MAX_WATCHED && interruptions[fd].writes > 0) {
        interruptions[fd].writes--;
        errno = EINTR;
        return -1;
    }
    if (fd >= 0 && fd < MAX_WATCHED && watched[fd].kind == FAIL_WRITE) {
        Watched& w = watched[fd];
        if (w.done >= w.limit) {
            errno = ENOSPC;
            return -1;
        }
        size_t allowed = static_cast<size_t>(w.limit - w.done);
        if (count > allowed) count = allowed;
        ssize_t written = next_symbol(real_write, "write")(fd, bytes, count);
        if (written > 0) w.done += written;
        return written;
    }
    return next_symbol(real_write, "write")(fd, bytes, count);
}

int close(int fd) {
    Interruptions ended{};
    if (fd >= 0 && fd < MAX_WATCHED) {
        watched[fd] = Watched{NONE, 0, 0};
        opened_name[fd][0] = '\0';
        ended = interruptions[fd];
        interruptions[fd] = Interruptions{};
    }
    const int result = next_symbol(real_close, "close")(fd);
    if (result == 0 && (ended.close_interrupted || ended.close_fails)) {
        errno = ended.close_interrupted ? EINTR : EIO;
        return -1;
    }
    return result;
}

int stat(const char* path, struct stat* status) {
    raise_on_status(path);
    const int result = next_symbol(real_stat, "stat")(as_stored(path), status);
    const int error = errno;
    pause_after(path);
    errno = error;
    return result;
}

int lstat(const char* path, struct stat* status) {
    raise_on_status(path);
    const int result = next_symbol(real_lstat, "lstat")(as_stored(path), status);
    const int error = errno;
    pause_after(path);
    errno = error;
    return result;
}

int fstatat(int directory, const char* path, struct stat* status, int flags) {
    raise_on_status(path);
    const int result = next_symbol(real_fstatat, "fstatat")(directory, as_stored(path), status, flags);
    const int error = errno;
    pause_after(path);
    errno = error;
    return result;
}

int unlink(const char* path) {
    log_call("unlink", path);
    if (removal_refused(path)) return -1;
    return next_symbol(real_unlink, "unlink")(as_stored(path));
}

int unlinkat(int directory, const char* path, int flags) {
    log_call("unlink", path);
    if (removal_refused(path)) return -1;
    return next_symbol(real_unlinkat, "unlinkat")(directory, as_stored(path), flags);
}

struct dirent* readdir(DIR* listing) {
    if (listing_read_fails()) return nullptr;
    return next_symbol(real_readdir, "readdir")(listing);
}

int fsync(int fd) {
    const char* name = fd >= 0 && fd < MAX_WATCHED ? opened_name[fd] : "";
    log_call("fsync", name);
    const char* failing = std::getenv("PLODA_FAULT_FSYNC");
    if (failing != nullptr && base_matches(failing, name)) {
        errno = EIO;
        return -1;
    }
    return next_symbol(real_fsync, "fsync")(fd);
}

int rename(const char* from, const char* to) {
    log_call("rename", from, to);
    char stored_from[4096];
    std::strncpy(stored_from, as_stored(from), sizeof stored_from - 1);
    stored_from[sizeof stored_from - 1] = '\0';
    return next_symbol(real_rename, "rename")(stored_from, as_stored(to));
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    log_call("rename", from, to);
    char stored_from[4096];
    std::strncpy(stored_from, as_stored(from), sizeof stored_from - 1);
    stored_from[sizeof stored_from - 1] = '\0';
    return next_symbol(real_renameat, "renameat")(from_directory, stored_from, to_directory, as_stored(to));
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
    if ((flags & RENAME_NOREPLACE) && refused_by_file_system("rename")) {
        errno = EINVAL;
        return -1;
    }
    log_call("rename", from, to);
    char stored_from[4096];
    std::strncpy(stored_from, as_stored(from), sizeof stored_from - 1);
    stored_from[sizeof stored_from - 1] = '\0';
    return next_symbol(real_renameat2, "renameat2")(from_directory, stored_from, to_directory, as_stored(to),
                                                    flags);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    if (refused_by_file_system("link")) {
        errno = EPERM;
        return -1;
    }
    log_call("link", from, to);
    char stored_from[4096];
    std::strncpy(stored_from, as_stored(from), sizeof stored_from - 1);
    stored_from[sizeof stored_from - 1] = '\0';
    return next_symbol(real_linkat, "linkat")(from_directory, stored_from, to_directory, as_stored(to), flags);
}

int utimensat(int directory, const char* path, const struct timespec* times, int flags) {
    return next_symbol(real_utimensat, "utimensat")(directory, as_stored(path), times, flags);
}

}  // extern "C"
