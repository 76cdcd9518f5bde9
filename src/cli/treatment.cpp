// Per-file treatment: an operand (standard input, a file, with -r a
// directory's entries) compressed, restored, tested or listed, through the
// one member loop. The state is in the Run and FileRecord it is handed.
#include "treatment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress_file.h"
#include "diagnostics.h"
#include "listing.h"
#include "members.h"
#include "naming.h"
#include "output_file.h"
#include "platform.h"
#include "progress.h"

#if !defined(NO_DIR)
namespace {

// Longest path built for a directory entry, in both builds' 260 bytes.
constexpr size_t MAX_ENTRY_PATH = 258;

}  // namespace
#endif

static void treat_file(Run& run, FileRecord& file, int directory_fd, const char* path, size_t entry_offset);
#if !defined(NO_DIR)
// -r: the directory at that path (its name relative to parent_fd from
// entry_offset on), whose status was taken by name, is opened and its entries
// are treated relative to its descriptor; it then gets its times back.
static void process_directory(Run& run, FileRecord& file, int parent_fd, const char* directory_name,
                              size_t entry_offset, const struct stat& status);
#endif

// "-" is standard input, also among other operands (a file of that name is
// reached as ./-). Standard input's treatment turns on writing to standard
// output; the operands after it keep the setting of the command line.
void treat_operand(Run& run, FileRecord& file, const char* operand) {
    if (std::strcmp(operand, "-") == 0) {
        const bool to_stdout = run.settings.write_to_stdout;
        process_standard_input(run, file);
        run.settings.write_to_stdout = to_stdout;
        return;
    }
    run.named_operand = operand;
    treat_file(run, file, AT_FDCWD, operand, 0);
    run.named_operand = nullptr;
}

static bool input_may_be_special(const Run& run, const char* operand) {
    // -l sets write_to_stdout too: it reads a named pipe as -t does.
    return (run.settings.write_to_stdout || run.settings.list) && operand == run.named_operand;
}

// Opens the input examined by name and makes sure that the descriptor reaches
// that file: in between, the name may have been replaced, for instance by a
// link to a file that others may not read (refused by the open itself where
// links are not followed). O_NONBLOCK keeps a named pipe put there from
// blocking the open (one that the checks let through is waited for, as its
// writer may come later). From here on input_status is the descriptor's.
// Returns 0, 1 after an error, 2 after a warning.
static int open_input_file(Run& run, FileRecord& file) {
    const int waiting = S_ISFIFO(file.input_status.st_mode) ? 0 : O_NONBLOCK;
    const int unfollowed = input_links_followed(run) ? 0 : O_NOFOLLOW;
    const int fd =
        openat_uninterrupted(file.directory_fd, reached(file, file.input_name), O_RDONLY | waiting | unfollowed);
    const bool became_link = fd < 0 && errno == ELOOP && unfollowed != 0;
    if (fd < 0 && !became_link) {
        int error = errno;
        report_named_system_error(run.settings, file.input_name, error);
        note_error(run);
        return 1;
    }
    struct stat opened {};
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(fd, &opened) != 0) {
            int error = errno;
            platform_close(fd);
            report_named_system_error(run.settings, file.input_name, error);
            note_error(run);
            return 1;
        }
    }
    // The type too: a file number freed by the removal may come back at once.
    if (became_link || opened.st_dev != file.input_status.st_dev || opened.st_ino != file.input_status.st_ino ||
        (opened.st_mode & S_IFMT) != (file.input_status.st_mode & S_IFMT)) {
        if (fd >= 0) platform_close(fd);
        warn_file(run, file.input_name, FileWarning::changed);
        return 2;
    }
    file.input_fd = fd;
    file.input_status = opened;
    return 0;
}

// The progress line's measure of the input: its size when it is a file.
static uint64_t input_size_for_progress(const FileRecord& file) {
    const struct stat& status = file.input_status;
    return S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

// Whether the data goes to a terminal, where the progress line would mix with it.
static bool output_on_terminal(const Settings& settings) {
    return settings.write_to_stdout && !settings.test && isatty(STDOUT_FILENO) == 1;
}

// The saving of the compressed data that a verbose line reports, over the
// whole file: output_count holds the current member's bytes only.
struct Saving {
    int64_t numerator;
    int64_t denominator;
};

static Saving saving_of(const Settings& settings, const FileRecord& file) {
    const uint64_t output_count = file.output_count;
    const int64_t input = static_cast<int64_t>(file.input_count);
    if (settings.decompress) {
        const int64_t output = static_cast<int64_t>(file.earlier_members_output + output_count);
        const int64_t overhead = static_cast<int64_t>(file.earlier_members_overhead + file.member_overhead);
        return {output - (input - overhead), output};
    }
    return {input - (static_cast<int64_t>(output_count) - file.member_overhead), input};
}

namespace {

enum class MembersEnd { complete, member_failed, probe_stopped };

// The one member loop: compressing, the one member; restoring (also -t and
// -l), each member after the first probe until the final one, the end of the
// input, a failed member or a probe that stops (a refusal or trailing data,
// in file.current_method).
MembersEnd treat_members(Run& run, FileRecord& file, int input_fd, int output_fd) {
    const bool restoring = run.settings.decompress;
    for (;;) {
        const int failed =
            restoring ? restore_member(run, file, input_fd, output_fd) : compress_file(run, file, input_fd, output_fd);
        if (failed != 0) return MembersEnd::member_failed;
        if (!restoring || file.final_member || !more_input_follows(run, file)) return MembersEnd::complete;
        file.earlier_members_overhead += file.member_overhead;
        file.current_method = probe_format(run, file, input_fd);
        if (file.current_method < 0) return MembersEnd::probe_stopped;
        file.earlier_members_output += file.output_count;
        file.output_count = 0;
    }
}

}  // namespace

void process_standard_input(Run& run, FileRecord& file) {
    const bool compressed_side_is_terminal = run.settings.decompress ? isatty(STDIN_FILENO) : isatty(STDOUT_FILENO);
    if (run.settings.force == 0 && compressed_side_is_terminal) {
        refuse_terminal(run.settings);
    }
    if (run.settings.decompress || !run.settings.ascii) set_text_mode(STDIN_FILENO, false);
    if (!run.settings.test && !(run.settings.decompress && run.settings.ascii)) set_text_mode(STDOUT_FILENO, false);

    std::strcpy(file.input_name, "stdin");
    std::strcpy(file.output_name, "stdout");
    file.input_fd = STDIN_FILENO;
    file.output_fd = STDOUT_FILENO;
    if (fstat(STDIN_FILENO, &file.input_status) != 0) fatal_error(run, file, "fstat(stdin)");
    file.modification_time = file.input_status.st_mtime;

    file.input_count = 0;
    file.output_count = 0;
    file.earlier_members_output = 0;
    file.earlier_members_overhead = 0;
    run.settings.write_to_stdout = true;
    file.member_number = 0;
    progress_begin(run.progress, "stdin", input_size_for_progress(file), output_on_terminal(run.settings));
    if (run.settings.decompress) {
        file.current_method = probe_format(run, file, STDIN_FILENO);
        // Without operands the run ends here; a "-" among them is followed by the next.
        if (file.current_method < 0) return progress_end(run.progress);
    }
    const MembersEnd end = treat_members(run, file, STDIN_FILENO, STDOUT_FILENO);
    progress_end(run.progress);
    if (end != MembersEnd::complete) return;
    if (run.settings.list) {
        list_file(run, file);
    } else if (run.settings.verbose) {
        const Saving saving = saving_of(run.settings, file);
        tell_file_done(run.settings, run.settings.test, !run.settings.decompress, saving.numerator, saving.denominator,
                       nullptr);
    }
}

// Treats the file at path, reached from directory_fd by its name from
// entry_offset on: an operand, or an entry of a directory that -r lists.
static void treat_file(Run& run, FileRecord& file, int directory_fd, const char* path, size_t entry_offset) {
    file.directory_fd = directory_fd;
    file.entry_offset = entry_offset;
    if (locate_input(run, file, path, file.input_status) != 0) return;

    if (S_ISDIR(file.input_status.st_mode)) {
#if !defined(NO_DIR)
        if (run.settings.recurse) {
            const struct stat directory_status = file.input_status;
            char directory_name[NAME_BUFFER_SIZE];
            std::memcpy(directory_name, file.input_name, NAME_BUFFER_SIZE);
            process_directory(run, file, directory_fd, directory_name, entry_offset, directory_status);
            return;
        }
#endif
        warn_file(run, file.input_name, FileWarning::directory);
        return;
    }
    if (!S_ISREG(file.input_status.st_mode) && !input_may_be_special(run, path)) {
        warn_file(run, file.input_name, FileWarning::not_regular);
        return;
    }
    if (file.input_status.st_nlink > 1 && !run.settings.write_to_stdout && run.settings.force == 0) {
        warn_other_links(run, file.input_name, static_cast<long>(file.input_status.st_nlink) - 1);
        return;
    }
    file.modification_time = file.input_status.st_mtime;

    if (run.settings.list) {
        name_listed_output(run.settings, file);
    } else if (run.settings.write_to_stdout) {
        std::strcpy(file.output_name, "stdout");
    } else if (derive_output_name(run, file) != 0) {
        return;
    }

    if (open_input_file(run, file) != 0) return;
    file.modification_time = file.input_status.st_mtime;
    set_text_mode(file.input_fd, !run.settings.decompress && run.settings.ascii);

    file.input_count = 0;
    file.output_count = 0;
    file.earlier_members_output = 0;
    file.earlier_members_overhead = 0;
    file.member_number = 0;
    progress_begin(run.progress, shown(run.settings, file.input_name).c_str(), input_size_for_progress(file),
                   output_on_terminal(run.settings));
    if (run.settings.decompress) {
        file.current_method = probe_format(run, file, file.input_fd);
        if (file.current_method < 0) {
            progress_end(run.progress);
            platform_close(file.input_fd);
            return;
        }
    }

    // The question about an existing output starts a line of its own.
    progress_erase(run.progress);
    if (run.settings.write_to_stdout) {
        file.output_fd = STDOUT_FILENO;
    } else {
        if (open_output_file(run, file) != 0) return;
        if (!run.settings.decompress && file.name_shortened && run.settings.verbose == 0 && !run.settings.quiet)
            tell_compressed_to(run.settings, file.input_name, file.output_name);
    }

    if (run.settings.verbose && !run.settings.list) {
        size_t length = std::strlen(file.input_name);
        char line_start[SHOWN_NAME_ROOM + 4];
        std::snprintf(line_start, sizeof line_start, "%s:\t%s", shown(run.settings, file.input_name).c_str(),
                      length <= 6   ? "\t\t"
                      : length < 15 ? "\t"
                                    : "");
        progress_open_line(run.progress, line_start);
    }

    if (treat_members(run, file, file.input_fd, file.output_fd) == MembersEnd::member_failed) file.current_method = -1;
    progress_end(run.progress);

    platform_close(file.input_fd);
    if (!run.settings.write_to_stdout) close_output(run, file, file.current_method != -1);

    if (file.current_method == -1) {
        if (!run.settings.write_to_stdout) discard_output(file);
        return;
    }

    if (run.settings.list) {
        list_file(run, file);
    } else if (run.settings.verbose) {
        const Saving saving = saving_of(run.settings, file);
        tell_file_done(run.settings, run.settings.test, true, saving.numerator, saving.denominator,
                       run.settings.write_to_stdout ? nullptr : file.output_name);
    }
    if (!run.settings.write_to_stdout) finish_replacement(run, file);
}

#if !defined(NO_DIR)
// Opens the directory at path for -r, by its name relative to parent_fd from
// entry_offset on, and makes sure that the descriptor reaches the directory
// whose status was taken: one swapped since for a link or another file is
// refused, so the walk never leaves the tree. Links are followed only where
// the operand itself may be one (-f, -c). The descriptor, or -1 after the
// report.
static int open_listed_directory(Run& run, int parent_fd, const char* path, size_t entry_offset,
                                 const struct stat& status) {
    const char* name = path + entry_offset;
    const int unfollowed = input_links_followed(run) ? 0 : O_NOFOLLOW;
    const int fd = openat_uninterrupted(parent_fd, name, O_RDONLY | O_DIRECTORY | unfollowed);
    struct stat opened {};
    if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino)
        return fd;
    const int error = errno;
    struct stat now {};
    const bool link = fd < 0 && fstatat(parent_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode);
    if (fd < 0 && !link && error != ENOTDIR) {
        report_unreadable(run, path);
        return -1;
    }
    if (fd >= 0) close(fd);
    warn_file(run, path, link ? FileWarning::not_regular : FileWarning::changed);
    return -1;
}

static void process_directory(Run& run, FileRecord& file, int parent_fd, const char* directory_name,
                              size_t entry_offset, const struct stat& status) {
    const int directory_fd = open_listed_directory(run, parent_fd, directory_name, entry_offset, status);
    if (directory_fd < 0) return;
    // The listing reads through a descriptor of its own; directory_fd stays
    // open for the entries.
    const int listing_fd = fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) close(listing_fd);
        close(directory_fd);
        report_unreadable(run, directory_name);
        return;
    }
    // The whole listing is read first: treating an entry adds a new one (its
    // output), which a listing still being read could return as well.
    char* names = nullptr;
    size_t used = 0;
    size_t room = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        const char* entry_name = entry->d_name;
        if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
        size_t length = std::strlen(entry_name) + 1;
        if (used + length > room) {
            room = (used + length) * 2;
            char* grown = static_cast<char*>(std::realloc(names, room));
            if (grown == nullptr) {
                std::free(names);
                closedir(listing);
                close(directory_fd);
                fatal_error(run, file, "out of memory");
            }
            names = grown;
        }
        std::memcpy(names + used, entry_name, length);
        used += length;
    }
    // A listing that fails part way is reported; the entries read are treated.
    if (errno != 0) {
        report_unreadable(run, directory_name);
    }
    closedir(listing);

    const bool was_listed = run.treating_listed_entry;
    run.treating_listed_entry = true;
    size_t directory_length = std::strlen(directory_name);
    bool joined = directory_length > 0 && directory_name[directory_length - 1] != '\\' &&
                  directory_name[directory_length - 1] != ':';
    for (size_t at = 0; at < used;) {
        const char* entry_name = names + at;
        size_t entry_length = std::strlen(entry_name);
        at += entry_length + 1;
        if (directory_length + entry_length + 1 > MAX_ENTRY_PATH) {
            report_path_too_long(run, directory_name, entry_name);
            continue;
        }
        char path[MAX_ENTRY_PATH + 2];
        std::memcpy(path, directory_name, directory_length);
        size_t length = directory_length;
        if (joined) path[length++] = '/';
        std::memcpy(path + length, entry_name, entry_length + 1);
        treat_file(run, file, directory_fd, path, length);
    }
    run.treating_listed_entry = was_listed;
    std::free(names);
    // The directory keeps the times it had before its entries were treated;
    // a directory whose times cannot be set is passed over in silence.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    futimens(directory_fd, times);
    close(directory_fd);
}
#endif
