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
        throw ploda::Error(ploda::ErrorKind::bad_data, "x");
    } catch (const ploda::Error& error) {
        [[maybe_unused]] const ploda::ErrorKind kind = error.kind();
    }
}

}  // namespace
