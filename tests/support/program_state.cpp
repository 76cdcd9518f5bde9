// The program's process-wide state for its unit tests (see program_state.h).
#include "program_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

static void throw_program_ended(int status) { throw ProgramEnded{status}; }

ProcessState::ProcessState() {
    settings = Settings{};
    std::memset(&current_file, 0, sizeof current_file);
    std::strcpy(current_file.input_name, "input");
    std::strcpy(current_file.output_name, "output");
    current_file.input_fd = -1;
    current_file.output_fd = -1;
    current_file.directory_fd = AT_FDCWD;
    exit_status = EXIT_OK;
    exit_handler = throw_program_ended;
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
    exit_handler = nullptr;
}

std::string ProcessState::take_stderr() {
    std::fflush(stderr);
    std::string text = text_of(contents_of(capture_fd_));
    if (ftruncate(capture_fd_, 0) != 0) throw std::runtime_error("ftruncate");
    lseek(capture_fd_, 0, SEEK_SET);
    return text;
}
