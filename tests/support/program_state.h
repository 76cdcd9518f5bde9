// For the tests of the program's own code: its run and file records (under
// the names the tests use, driver_records.h) put back to their start-up
// values, and standard error captured.
#pragma once

#include <string>

#include "driver_records.h"
#include "test_support.h"

// Puts the test's run and file records back to the start-up defaults and
// captures standard error for the lifetime of the object.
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
