// For the tests of the program's own code: its process-wide records put back
// to their start-up values, standard error captured, and the program's exit
// turned into an exception.
#pragma once

#include <string>

#include "ploda.h"
#include "test_support.h"

// Thrown in place of the process exit while a ProcessState is alive.
struct ProgramEnded {
    int status;
};

// Puts the process-wide state back to the start-up defaults, captures standard
// error and turns terminate_program into ProgramEnded for the lifetime of the object.
class ProcessState {
public:
    ProcessState();
    ~ProcessState();
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
    // Everything written to standard error so far (and forgets it).
    std::string take_stderr();

private:
    int saved_stderr_;
    int capture_fd_;
};
