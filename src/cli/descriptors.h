// The program's source and sink over file descriptors: reads and writes go
// through the platform layer (text mode of -a), failures become ploda::Error.
#pragma once

#include "ploda/ploda.h"

class DescriptorSource final : public ploda::Source {
public:
    explicit DescriptorSource(int descriptor) : descriptor_(descriptor) {}
    // One read; a failure throws read_failed with errno.
    size_t read(std::uint8_t* place, size_t count) override;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

class DescriptorSink final : public ploda::Sink {
public:
    explicit DescriptorSink(int descriptor) : descriptor_(descriptor) {}
    // Writes everything; a failure (or a write of nothing: a full disk) throws write_failed.
    void write(const std::uint8_t* bytes, size_t count) override;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};
