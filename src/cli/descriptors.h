// The program's source and sink over file descriptors: reads and writes go
// through the platform layer (text mode of -a), failures become ploda::Error.
#pragma once

#include "ploda/ploda.h"
#include "progress.h"

class DescriptorSource final : public ploda::Source {
public:
    // progress, when given, counts every read.
    explicit DescriptorSource(int descriptor, ProgressLine* progress = nullptr)
        : descriptor_(descriptor), progress_(progress) {}
    // One read; a failure throws read_failed with errno, and so does every
    // later read: a decoder that kept the bytes of a read before the failure
    // meets it again at its next read, even where the system would go on.
    size_t read(std::uint8_t* place, size_t count) override;
    int descriptor() const { return descriptor_; }
    // After a failed read, throws its error again.
    void throw_if_failed() const;

private:
    int descriptor_;
    ProgressLine* progress_;
    bool failed_ = false;
    int failure_ = 0;  // errno of the failed read
};

class DescriptorSink final : public ploda::Sink {
public:
    // written, when given, is set at every write (the run's note that
    // standard output was written); progress, when given, counts every write.
    explicit DescriptorSink(int descriptor, bool* written = nullptr, ProgressLine* progress = nullptr)
        : descriptor_(descriptor), written_(written), progress_(progress) {}
    // Writes everything; a failure (or a write of nothing: a full disk) throws write_failed.
    void write(const std::uint8_t* bytes, size_t count) override;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
    bool* written_;
    ProgressLine* progress_;
};
