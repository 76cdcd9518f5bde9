// Helpers of the command-line tests: starting a real program with a terminal
// on standard input or output, with faults preloaded, as an unprivileged user,
// or in the background to be signalled; and small file helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

struct SpawnOptions {
    std::map<std::string, std::string> env;  // added to a minimal environment
    std::string cwd;
    std::string argv0;
    std::string stdin_data;           // standard input: a file holding these bytes...
    bool stdin_terminal = false;      // ...or a terminal on which they are typed
    bool stdout_terminal = false;     // standard output a terminal (what it shows: RunResult::terminal)
    bool stderr_terminal = false;     // standard error a terminal (the same one)
    unsigned short terminal_columns = 0;  // the terminal's width (0: none set)
    std::string stdout_path;          // standard output written to this file instead (e.g. /dev/full)
    bool ignore_interrupt = false;    // the program starts with interrupts ignored
    bool unprivileged = false;        // run as user and group 65534 when started as root
    bool preload_faults = false;      // preload the fault library (see tests/preload)
    long file_size_limit = -1;        // the program's limit on the size of files it writes (bytes)
    bool stdout_broken = false;       // standard output a pipe whose reader has gone
    bool stderr_broken = false;       // standard error a pipe whose reader has gone
};

// A program running in the background.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void send(int signal_number);
    // Waits for the end and collects standard output and error.
    RunResult wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int terminal_ = -1;
    std::string shown_;  // read from the terminal so far
    bool waited_ = false;
};

RunResult spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options = {});

// Waits until a path exists, up to the given number of seconds; true when it does.
bool wait_for_path(const std::string& path, int seconds);

bool path_exists(const std::string& path);
// What a terminal shows after the text: returns go to the start of the line,
// tabs to the next multiple of eight, later characters overwrite earlier ones;
// blanks at the ends of lines are dropped.
std::string screen_of(const std::string& text);
struct stat status_of_path(const std::string& path);
// Bytes that compress to various degrees: text-like lines, runs and noise.
Bytes sample_data(size_t size, unsigned seed);
// Whether the sanitizers are built into the programs (some preload tests then skip).
bool running_under_sanitizers();
// Options of a run in that directory; environment variables given turn on
// the test preload too (they are its faults).
SpawnOptions in_dir(const TempDir& dir, std::map<std::string, std::string> env = {});
// The names of a directory's entries, sorted.
std::vector<std::string> entries_of(const std::string& dir);
// Every file of a directory with its contents.
std::map<std::string, Bytes> files_of(const std::string& dir);

// Moves the test process into a fresh scratch directory for its lifetime, so
// that no run of a program can reach the files of the directory it started in.
class ScratchWorkingDirectory {
public:
    ScratchWorkingDirectory();
    ~ScratchWorkingDirectory();
    ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
    ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

private:
    TempDir directory_;
};
