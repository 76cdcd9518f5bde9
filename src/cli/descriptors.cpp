// Sources and sinks over descriptors, through the platform layer.
#include "descriptors.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform.h"
#include "progress.h"

// Carries bytes between descriptors and the library and turns failed calls into ploda::Error. A
// source remembers its first failed read, so later reads throw before touching the descriptor; a
// sink keeps no such state and loops until the whole count is out.
size_t DescriptorSource::read(std::uint8_t* place, size_t count) {
    throw_if_failed();
    // A failing call that sets no errno is then remembered as 0, not as a stale error.
    errno = 0;
    const long got = platform_read(descriptor_, place, count);
    if (got < 0) {
        failed_ = true;
        failure_ = errno;
        throw_if_failed();
    }
    if (progress_ != nullptr) progress_count(*progress_, static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

void DescriptorSource::throw_if_failed() const {
    if (failed_) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(failure_), failure_);
}

void DescriptorSink::write(const std::uint8_t* bytes, size_t count) {
    if (written_ != nullptr) *written_ = true;
    // The loop runs count down to 0, so progress needs the original figure.
    const size_t asked = count;
    while (count > 0) {
        const long written = platform_write(descriptor_, bytes, count);
        // Nothing transferred although bytes were asked for: a full disk.
        const int error = written < 0 ? errno : ENOSPC;
        if (written <= 0) throw ploda::Error(ploda::ErrorCode::write_failed, std::strerror(error), error);
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    if (progress_ != nullptr) progress_count_output(*progress_, asked);
}
