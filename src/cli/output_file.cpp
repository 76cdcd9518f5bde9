// The output file's life: the room made for it, the temporary it is written
// under, its times and mode, its final name, and its removal on failure; then
// the input it replaces goes. Its state is in the FileRecord.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostics.h"
#include "naming.h"
#include "platform.h"
#include "signals.h"

namespace {

constexpr size_t ANSWER_LENGTH = 78;

}  // namespace

// The input's mode for the output. The owner is not carried over, so the
// set-user and set-group bits go when the output's owner or group differs:
// a set-user program restored by another user must not run as that user.
static mode_t carried_mode(const FileRecord& file, const struct stat& input) {
    mode_t mode = input.st_mode & 07777;
    struct stat output;
    if (fstat(file.output_fd, &output) != 0) return mode & ~(S_ISUID | S_ISGID);
    if (output.st_uid != input.st_uid) mode &= ~S_ISUID;
    if (output.st_gid != input.st_gid) mode &= ~S_ISGID;
    return mode;
}

// Gives the new output, still open, the input's times and mode. A header time
// (whole seconds) replaces the input's time only when the seconds differ, so
// a file compressed and restored again keeps its nanoseconds.
static void settle_output_attributes(const Run& run, FileRecord& file, const struct stat& status) {
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    time_t stamp = file.modification_time;
    file.time_stamp_replaced = run.settings.decompress && stamp != 0 && stamp != status.st_mtim.tv_sec;
    if (file.time_stamp_replaced) times[1] = {stamp, 0};
    file.output_times_error = futimens(file.output_fd, times) == 0 ? 0 : errno;
    file.output_mode_error = fchmod(file.output_fd, carried_mode(file, status)) == 0 ? 0 : errno;
}

// Syncs a descriptor's file to the disk; 0 or the error. A file system that
// cannot sync such a file (some directories) says EINVAL: there is nothing to
// wait for.
static int sync_descriptor(int fd) { return fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }

// Removes the unfinished output after a failure; a file it was to replace
// stays as it was.
void discard_output(FileRecord& file) {
    remove_unfinished_output(file);
    file.output_incomplete = 0;
    file.temporary_name[0] = '\0';
}

// The question about the file that has output_name, or without a terminal
// the refusal: whether it may be replaced.
static bool overwrite_confirmed(Run& run, const FileRecord& file) {
    char answer[ANSWER_LENGTH + 2] = "n";
    const bool asked = run.settings.interactive && isatty(STDIN_FILENO);
    ask_overwrite(run.settings, file.output_name, asked);
    if (asked && !read_line_uninterrupted(answer, static_cast<int>(ANSWER_LENGTH + 1), stdin)) std::strcpy(answer, "n");
    if (answer[0] != 'y' && answer[0] != 'Y') {
        report_not_overwritten(run);
        return false;
    }
    return true;
}

// Renames within one directory, never over a file of the new name: 0, or the
// error (EEXIST when there is such a file). Where the file system has no such
// rename, a new link fails on an existing name all the same; where it has no
// links either, only a look just before a plain rename guards the name. When
// the old name of a new link cannot be removed, left_behind has the error.
static int rename_without_replacing(int directory, const char* from, const char* to, int& left_behind) {
    left_behind = 0;
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(directory, from, directory, to, 0) == 0) {
        if (unlinkat(directory, from, 0) != 0) left_behind = errno;
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat existing;
    if (fstatat(directory, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Gives the complete and closed output its final name: its temporary, which
// carries the times and mode already (and with --synchronous is on the disk),
// is renamed to output_name. A file that has taken that name since
// make_room_for_output looked is replaced only with -f or leave given at the
// question. Returns false when the output is not placed: it is then removed,
// and the file of that name and the input stay as they were.
static bool finish_output(Run& run, FileRecord& file) {
    const char* output = file.output_name;
    if (file.output_sync_error != 0) {
        report_named_system_error(run.settings, output, file.output_sync_error);
        note_error(run);
        discard_output(file);
        return false;
    }
    const int directory = file.directory_fd;
    const char* from = reached(file, file.temporary_name);
    const char* to = reached(file, output);
    int left_behind = 0;
    int error = file.replacing_output ? 0 : rename_without_replacing(directory, from, to, left_behind);
    if (error == EEXIST) {
        if (run.settings.force == 0 && !overwrite_confirmed(run, file)) {
            discard_output(file);
            return false;
        }
        file.replacing_output = true;
    }
    if (file.replacing_output) error = renameat(directory, from, directory, to) == 0 ? 0 : errno;
    if (error != 0) {
        report_named_system_error(run.settings, output, error);
        note_error(run);
        discard_output(file);
        return false;
    }
    file.output_incomplete = 0;
    if (left_behind != 0) {
        // The output is complete under its name; a second link to it stays.
        report_named_system_error(run.settings, file.temporary_name, left_behind);
        note_warning(run);
    }
    file.temporary_name[0] = '\0';
    return true;
}

// With --synchronous, after the output's data (file.output_sync_error): its new
// name reaches the disk, by a sync of its directory, before the input may go.
// When that fails the input stays; a new output is removed again, one that
// has replaced a file stays (that file is gone by now).
static bool output_name_reached_disk(Run& run, const FileRecord& file) {
    const char* output = file.output_name;
    char directory[NAME_BUFFER_SIZE] = ".";
    if (const size_t part = directory_part_length(output); part > 0) {
        // The root keeps its slash; any other directory goes without.
        const size_t length = part == 1 ? 1 : part - 1;
        std::memcpy(directory, output, length);
        directory[length] = '\0';
    }
    int error;
    if (file.directory_fd != AT_FDCWD) {
        error = sync_descriptor(file.directory_fd);
    } else {
        const int fd = open_uninterrupted(directory, O_RDONLY | O_DIRECTORY);
        error = fd < 0 ? errno : sync_descriptor(fd);
        if (fd >= 0) close(fd);
    }
    if (error == 0) return true;
    report_named_system_error(run.settings, directory, error);
    if (!file.replacing_output) unlinkat(file.directory_fd, reached(file, output), 0);
    note_error(run);
    return false;
}

// The end of a complete replacement: the input goes, unless -k keeps it.
static void remove_replaced_input(Run& run, const FileRecord& file) {
    if (run.settings.synchronous && !output_name_reached_disk(run, file)) return;
    if (run.settings.keep) return;
    // Removal depends on the directory, not on the file's own mode.
    if (unlinkat(file.directory_fd, reached(file, file.input_name), 0) != 0) {
        int error = errno;
        if (!run.settings.quiet) report_named_system_error(run.settings, file.input_name, error);
        note_warning(run);
    }
}

void finish_replacement(Run& run, FileRecord& file) {
    if (!finish_output(run, file)) return;
    const char* output = file.output_name;
    if (file.time_stamp_replaced && run.settings.verbose) tell_time_stamp_restored(run.settings, output);
    if (file.output_times_error != 0) {
        if (!run.settings.quiet) report_named_system_error(run.settings, output, file.output_times_error);
        note_warning(run);
    }
    if (file.output_mode_error != 0) {
        if (!run.settings.quiet) report_named_system_error(run.settings, output, file.output_mode_error);
        note_warning(run);
    }
    remove_replaced_input(run, file);
}

// Whether a file has that name: the one it leads to, or a symbolic link that
// leads nowhere, which is replaced like any other output.
static bool output_exists(const FileRecord& file, const char* name, struct stat& status) {
    if (status_of(file, name, status) == 0) return true;
    return (errno == ENOENT || errno == ELOOP) &&
           fstatat(file.directory_fd, reached(file, name), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

static int make_room_for_output(Run& run, FileRecord& file) {
    char* output = file.output_name;
    struct stat status;
    file.replacing_output = false;
    if (!output_exists(file, output, status)) return 0;
    if (!run.settings.decompress && std::strlen(output) > 8 && name_is_truncated(file, output, status)) {
        file.name_shortened = true;
        if (!shorten_output_name(run.settings, file)) {
            report_name_too_long(run, output);
            return 1;
        }
        if (!output_exists(file, output, status)) return 0;
    }
    if (same_file_status(file.input_status, status)) {
        report_same_file(run, file.input_name, output);
        return 1;
    }
    if (run.settings.force == 0 && !overwrite_confirmed(run, file)) return 1;
    if (S_ISDIR(status.st_mode)) {
        report_named_system_error(run.settings, output, EISDIR);
        note_error(run);
        return 1;
    }
    // The existing file stays until its replacement is complete (finish_output).
    file.replacing_output = true;
    file.replaced_status = status;
    return 0;
}

// Where the final component of output_name starts: after its directory part,
// which for an entry that -r found is the listed directory's path.
static size_t output_directory_length(const FileRecord& file) {
    const size_t length = directory_part_length(file.output_name);
    return length > file.entry_offset ? length : file.entry_offset;
}

// Creates, exclusively and private to the owner until the output is settled,
// the temporary under which the output is written: in output_name's
// directory, so that renaming it to the final name is one step, under a name
// of this process that no other file has. The name is padded to the final
// one's length at least, so that a file system that cuts names short cuts it
// too (final_name_is_cut).
static int create_temporary(Run& run, FileRecord& file, int flags) {
    const size_t directory_length = output_directory_length(file);
    const size_t final_length = std::strlen(file.output_name) - directory_length;
    for (int attempt = 0; attempt < 100; attempt++) {
        char component[NAME_BUFFER_SIZE];
        const int written = std::snprintf(component, sizeof component, ".ploda%ld.%u", static_cast<long>(getpid()),
                                          run.temporary_serial++);
        size_t component_length = static_cast<size_t>(written);
        while (component_length < final_length && component_length + 1 < sizeof component)
            component[component_length++] = '_';
        component[component_length] = '\0';
        if (directory_length + component_length >= NAME_BUFFER_SIZE) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(file.temporary_name, file.output_name, directory_length);
        std::memcpy(file.temporary_name + directory_length, component, component_length + 1);
        // The signal catcher must see the whole name before the flag.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        file.output_incomplete = 1;
        const int fd = openat_uninterrupted(file.directory_fd, reached(file, file.temporary_name), flags, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        file.output_incomplete = 0;
    }
    return -1;
}

// Whether the file system will cut output_name's final component short, as
// the temporary just made (of that status) tells: a cut temporary is reached
// by its name less the last character, and the length it keeps is found by
// taking off more; the final name, no longer than the temporary's, is cut
// when it is longer than that.
static bool final_name_is_cut(const FileRecord& file, const struct stat& status) {
    if (!name_is_truncated(file, file.temporary_name, status)) return false;
    const size_t directory_length = output_directory_length(file);
    char shorter[NAME_BUFFER_SIZE];
    size_t kept = std::strlen(file.temporary_name) - 1;
    std::memcpy(shorter, file.temporary_name, kept);
    shorter[kept] = '\0';
    // shorter, kept characters long, reaches the temporary; one less may not.
    while (kept > directory_length + 1) {
        shorter[kept - 1] = '\0';
        struct stat other;
        if (status_of(file, shorter, other) != 0 || !same_file_status(status, other)) break;
        kept--;
    }
    return std::strlen(file.output_name) > kept;
}

int open_output_file(Run& run, FileRecord& file) {
    char* output = file.output_name;
    const int flags = O_WRONLY | O_CREAT | O_EXCL;
    for (;;) {
        size_t length = std::strlen(output);
        if (length == 0 || output[length - 1] == '/') {
            platform_close(file.input_fd);
            report_name_too_long(run, output);
            return 1;
        }
        if (make_room_for_output(run, file) != 0) {
            platform_close(file.input_fd);
            return 1;
        }
        file.output_fd = -1;
        // The file system keeps the existing file under the name as it cut it.
        if (file.replacing_output && name_is_truncated(file, output, file.replaced_status)) {
            if (!run.settings.decompress) {
                file.name_shortened = true;
                if (shorten_output_name(run.settings, file)) continue;
                platform_close(file.input_fd);
                report_name_too_long(run, output);
                return 1;
            }
            warn_file(run, output, FileWarning::name_truncated);
        }
        const int fd = create_temporary(run, file, flags);
        if (fd < 0) {
            int error = errno;
            if (file.replacing_output)
                report_named_system_error(run.settings, output, error);
            else
                report_system_error(run.settings, output, error);
            platform_close(file.input_fd);
            file.output_incomplete = 0;
            file.temporary_name[0] = '\0';
            note_error(run);
            return 1;
        }
        file.output_fd = fd;
        set_text_mode(fd, run.settings.decompress && run.settings.ascii);
        struct stat status;
        if (fstat(fd, &status) != 0) {
            int error = errno;
            report_named_system_error(run.settings, output, error);
            platform_close(file.input_fd);
            platform_close(fd);
            discard_output(file);
            note_error(run);
            return 1;
        }
        if (file.replacing_output || !final_name_is_cut(file, status)) return 0;
        if (run.settings.decompress) {
            warn_file(run, output, FileWarning::name_truncated);
            return 0;
        }
        platform_close(fd);
        discard_output(file);
        file.name_shortened = true;
        if (!shorten_output_name(run.settings, file)) {
            platform_close(file.input_fd);
            report_name_too_long(run, output);
            return 1;
        }
    }
}

void close_output(Run& run, FileRecord& file, bool complete) {
    file.output_sync_error = 0;
    if (complete) {
        settle_output_attributes(run, file, file.input_status);
        // The data reaches the disk under the temporary's name, before the
        // output takes its final name.
        if (run.settings.synchronous) file.output_sync_error = sync_descriptor(file.output_fd);
    }
    if (platform_close(file.output_fd) != 0) report_write_failure(run, file);
}
