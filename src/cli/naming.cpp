// The naming rules (see naming.h). Holds no state of its own.
#include "naming.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>

#include "diagnostics.h"

namespace {

// Endings that mark a compressed file, tried in order; the suffix in force
// comes first (unless it is a bare "z", which would match too much).
constexpr const char* KNOWN_SUFFIXES[] = {".pd", ".z", ".taz", ".tpd", "-pd", "-z", "_z"};
// Endings tried on a missing input name when decompressing, after the suffix
// in force (unless that is ".pd", which comes next anyway).
constexpr const char* LOOKUP_SUFFIXES[] = {".pd", ".z", "-z", ".Z"};
// Only the end of a name is looked at for a suffix.
constexpr size_t SUFFIX_SCAN_LENGTH = 32;

constexpr char COMPONENT_SEPARATORS[] = {'/', '\\', ':'};

bool is_separator(char c) {
    return std::find(std::begin(COMPONENT_SEPARATORS), std::end(COMPONENT_SEPARATORS), c) !=
           std::end(COMPONENT_SEPARATORS);
}

int input_status_by_name(const Run& run, const FileRecord& file, const char* name, struct stat& status) {
    errno = 0;
    return fstatat(file.directory_fd, reached(file, name), &status,
                   input_links_followed(run) ? 0 : AT_SYMLINK_NOFOLLOW);
}

// Appends text to a name buffer when it fits; reports whether it did.
bool append_to_name(char* name, const char* text) {
    size_t length = std::strlen(name);
    size_t added = std::strlen(text);
    if (length + added >= NAME_BUFFER_SIZE) return false;
    std::memcpy(name + length, text, added + 1);
    return true;
}

// Copies text into a name buffer when it fits; reports whether it did.
bool copy_to_name(char* name, const char* text) {
    size_t length = std::strlen(text);
    if (length >= NAME_BUFFER_SIZE) return false;
    std::memcpy(name, text, length + 1);
    return true;
}

// Restoring: the known suffix found at that place in output_name goes, or
// becomes .tar for the tar forms.
void cut_known_suffix(char* suffix) {
    fold_to_lower(suffix);
    if (std::strcmp(suffix, ".tpd") == 0 || std::strcmp(suffix, ".taz") == 0)
        std::strcpy(suffix, ".tar");
    else
        *suffix = '\0';
}

bool times_equal(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

size_t final_component_offset(const char* path) {
    const char* base = path;
    for (char separator : COMPONENT_SEPARATORS) {
        const char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    return static_cast<size_t>(base - path);
}

size_t directory_part_length(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
}

// A run that replaces its inputs leaves links alone unless -f is given; -c
// and -t read what a link names (/dev/stdin and /dev/fd/N are links); the
// entries that -r meets are never followed, so that it stays inside the tree
// and out of loops.
bool input_links_followed(const Run& run) {
    return !run.treating_listed_entry && (run.settings.write_to_stdout || run.settings.force > 0);
}

int status_of(const FileRecord& file, const char* name, struct stat& status) {
    errno = 0;
    return fstatat(file.directory_fd, reached(file, name), &status, 0);
}

bool same_file_status(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && times_equal(a.st_atim, b.st_atim) &&
           times_equal(a.st_mtim, b.st_mtim) && times_equal(a.st_ctim, b.st_ctim);
}

// Looks at a copy less the last character: the name may be output_name, which
// the signal catcher removes, so it is never cut short in place.
bool name_is_truncated(const FileRecord& file, const char* name, const struct stat& status) {
    size_t length = std::strlen(name);
    if (length == 0 || length > NAME_BUFFER_SIZE) return false;
    char shorter_name[NAME_BUFFER_SIZE];
    std::memcpy(shorter_name, name, length - 1);
    shorter_name[length - 1] = '\0';
    struct stat shorter;
    return status_of(file, shorter_name, shorter) == 0 && same_file_status(status, shorter);
}

const char* find_known_suffix(const Settings& settings, const char* name) {
    size_t length = std::strlen(name);
    size_t scanned = length < SUFFIX_SCAN_LENGTH ? length : SUFFIX_SCAN_LENGTH;
    char tail[SUFFIX_SCAN_LENGTH + 1];
    std::memcpy(tail, name + length - scanned, scanned);
    tail[scanned] = '\0';
    fold_to_lower(tail);

    bool suffix_searched = std::strcmp(settings.suffix, "z") != 0;
    const char* own = suffix_searched ? settings.suffix : nullptr;
    for (size_t i = 0; i <= std::size(KNOWN_SUFFIXES); i++) {
        const char* entry = i == 0 ? own : KNOWN_SUFFIXES[i - 1];
        if (entry == nullptr) continue;
        size_t entry_length = std::strlen(entry);
        if (scanned <= entry_length) continue;
        if (tail[scanned - entry_length - 1] == '/') continue;
        if (std::strcmp(tail + scanned - entry_length, entry) == 0) return name + length - entry_length;
    }
    return nullptr;
}

void name_listed_output(const Settings& settings, FileRecord& file) {
    char* output = file.output_name;
    std::memcpy(output, file.input_name, NAME_BUFFER_SIZE);
    if (const char* found = find_known_suffix(settings, output)) cut_known_suffix(output + (found - output));
}

int derive_output_name(Run& run, FileRecord& file) {
    const Settings& settings = run.settings;
    char* output = file.output_name;
    std::memcpy(output, file.input_name, NAME_BUFFER_SIZE);
    const char* found = find_known_suffix(settings, output);
    if (settings.decompress) {
        if (found == nullptr) {
            warn_file(run, file.input_name, FileWarning::unknown_suffix);
            return 2;
        }
        cut_known_suffix(output + (found - output));
        return 0;
    }
    if (found != nullptr) {
        warn_has_suffix(run, file.input_name, file.input_name + (found - output));
        return 2;
    }
    file.name_shortened = false;
    if (!append_to_name(output, settings.suffix)) {
        report_name_too_long(run, file.input_name);
        return 1;
    }
    return 0;
}

int locate_input(Run& run, FileRecord& file, const char* operand, struct stat& status) {
    const Settings& settings = run.settings;
    char* name = file.input_name;
    if (!copy_to_name(name, operand)) {
        report_name_too_long(run, operand);
        return 1;
    }
    if (input_status_by_name(run, file, name, status) == 0) return 0;
    int error = errno;
    if (!settings.decompress || error != ENOENT || find_known_suffix(settings, name) != nullptr) {
        report_system_error(settings, name, error);
        note_error(run);
        return 1;
    }
    size_t length = std::strlen(name);
    bool own_tried = std::strcmp(settings.suffix, ".pd") != 0;
    for (size_t i = 0; i <= std::size(LOOKUP_SUFFIXES); i++) {
        const char* entry = i == 0 ? (own_tried ? settings.suffix : nullptr) : LOOKUP_SUFFIXES[i - 1];
        if (entry == nullptr || !append_to_name(name, entry)) continue;
        if (input_status_by_name(run, file, name, status) == 0) return 0;
        error = errno;
        name[length] = '\0';
    }
    append_to_name(name, settings.suffix);
    report_system_error(settings, name, error);
    note_error(run);
    return 1;
}

bool shorten_output_name(const Settings& settings, FileRecord& file) {
    char* output = file.output_name;
    size_t length = std::strlen(output);
    size_t suffix_length = settings.suffix_length;
    if (length <= suffix_length || is_separator(output[length - suffix_length - 1])) return false;
    std::memmove(output + length - suffix_length - 1, output + length - suffix_length, suffix_length + 1);
    return true;
}

void fold_to_lower(char* text) {
    for (; *text != '\0'; text++)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

char* base_name_of(char* path) {
    char* base = path;
    for (char separator : {'/', '\\', ':'}) {
        char* last = std::strrchr(base, separator);
        if (last != nullptr) base = last + 1;
    }
    fold_to_lower(base);
    return base;
}
