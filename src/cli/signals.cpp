// The signal catchers (see signals.h). Owns the two pointers the catcher
// reads: the run, whose progress line it erases, and the record of the file
// whose unfinished output it removes.
#include "signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform.h"
#include "progress.h"

namespace {

std::atomic<const Run*> watched_run{nullptr};
std::atomic<FileRecord*> watched_file{nullptr};
static_assert(std::atomic<const Run*>::is_always_lock_free && std::atomic<FileRecord*>::is_always_lock_free);

// Catcher of interrupt, termination and hang-up: only async-signal-safe calls,
// so nothing is freed here; the status is that of a fatal error.
void catch_signal(int) {
    if (const Run* run = watched_run.load()) progress_erase_from_signal(run->progress);
    const FileRecord* file = watched_file.load();
    if (file != nullptr && file->output_incomplete) {
        close(file->output_fd);
        remove_unfinished_output(*file);
    }
    _exit(EXIT_ERROR);
}

}  // namespace

void watch_run(const Run* run, FileRecord* file) {
    watched_run.store(run);
    watched_file.store(file);
}

void remove_unfinished_output(const FileRecord& file) {
    const char* name = file.temporary_name[0] != '\0' ? file.temporary_name : file.output_name;
    unlinkat(file.directory_fd, name + file.entry_offset, 0);
}

void abandon_output(FileRecord& file) {
    if (!file.output_incomplete) return;
    platform_close(file.output_fd);
    remove_unfinished_output(file);
    file.output_incomplete = 0;
}

void install_signal_catchers(Settings& settings) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &ignore, &previous);
    settings.interactive = previous.sa_handler != SIG_IGN;

    struct sigaction catcher {};
    catcher.sa_handler = catch_signal;
    sigemptyset(&catcher.sa_mask);
    if (settings.interactive) sigaction(SIGINT, &catcher, nullptr);
    sigaction(SIGTERM, &catcher, nullptr);
#if !defined(MAXSEG_64K)
    sigaction(SIGHUP, &catcher, nullptr);
#endif
    // A file size limit then fails the write, whose report removes the output.
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void catch_broken_pipe_for_files(bool outputs_are_files) {
    if (!outputs_are_files) return;
    struct sigaction catcher {};
    catcher.sa_handler = catch_signal;
    sigemptyset(&catcher.sa_mask);
    sigaction(SIGPIPE, &catcher, nullptr);
}
