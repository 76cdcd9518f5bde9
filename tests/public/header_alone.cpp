// The public header on its own, with only include/ on the include path: it
// must carry everything a program that links the library needs.
#include <ploda/ploda.h>

namespace {

[[maybe_unused]] void uses_every_entry_point(std::span<const std::uint8_t> bytes, ploda::Sink& sink) {
    std::vector<std::string> warnings;
    const std::vector<std::uint8_t> data = ploda::decompress(bytes, &warnings);
    ploda::MemorySource source(data);
    ploda::Decompressor decompressor(&sink);
    decompressor.run(source, sink, &warnings);
    decompressor.write(bytes);
    decompressor.finish(&warnings);
    [[maybe_unused]] const ploda::CompressOptions options{.threads = ploda::available_processors()};
    struct Starter final : ploda::ThreadStarter {
        std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
    } starter;
    decompressor.set_thread_starter(&starter);
    try {
        throw ploda::Error::at(ploda::ErrorCode::crc_mismatch, "x", 10);
    } catch (const ploda::Error& error) {
        [[maybe_unused]] const ploda::ErrorCode code = error.code();
        [[maybe_unused]] const ploda::ErrorKind kind = error.kind();
        [[maybe_unused]] const std::optional<std::uint64_t> offset = error.offset();
        [[maybe_unused]] const char* name = ploda::error_name(code);
    }
}

}  // namespace
