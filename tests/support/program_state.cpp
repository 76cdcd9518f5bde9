// The program's records for its unit tests (see program_state.h).
#include "program_state.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

// Points descriptor 2 at a temporary file for the object's life: the constructor keeps a duplicate
// of the old one, take_stderr reads and empties the file, and the destructor restores the
// duplicate.
ProcessState::ProcessState() {
    test_run = Run{};
    current_file = FileRecord{};
    std::strcpy(current_file.input_name, "input");
    std::strcpy(current_file.output_name, "output");
    std::fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    capture_fd_ = output_descriptor();
    dup2(capture_fd_, STDERR_FILENO);
}

ProcessState::~ProcessState() {
    std::fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    close(capture_fd_);
}

std::string ProcessState::take_stderr() {
    std::fflush(stderr);
    std::string text = text_of(contents_of(capture_fd_));
    if (ftruncate(capture_fd_, 0) != 0) throw std::runtime_error("ftruncate");
    // The offset is shared with descriptor 2; left at the old end, the next write would follow a
    // gap of zeros.
    lseek(capture_fd_, 0, SEEK_SET);
    return text;
}
