// Fuzz harness support (see fuzz_support.h).
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Installed as exit_handler by fuzz_begin(), it turns a status into a thrown int, so the run
// unwinds to a catch.
static void throw_status(int status) { throw status; }

static int null_output = -1;

// The caller owns the returned descriptor and hands it to fuzz_end(); null_output is opened once
// and kept for later inputs.
int fuzz_begin(const uint8_t* data, size_t size) {
    // The decoders' messages are of no interest: run with -close_fd_mask=2.
    if (null_output < 0) null_output = open("/dev/null", O_WRONLY);
    settings = Settings{};
    settings.quiet = true;
    std::memset(&current_file, 0, sizeof current_file);
    std::strcpy(current_file.input_name, "fuzz");
    std::strcpy(current_file.output_name, "fuzz.out");
    exit_status = EXIT_OK;
    exit_handler = throw_status;
    int fd = memfd_create("fuzz-input", 0);
    size_t done = 0;
    while (done < size) {
        // A write may take fewer bytes than asked, so the next one resumes at done.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Writing left the offset at the end, where a read would find nothing.
    lseek(fd, 0, SEEK_SET);
    current_file.input_fd = fd;
    current_file.output_fd = null_output;
    reset_buffers();
    accumulate_crc(nullptr, 0);
    return fd;
}

void fuzz_end(int input_fd) { close(input_fd); }
