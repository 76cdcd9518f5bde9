// A program built with include/ and one static library alone, no program
// code: the library must link and run on its own. Round trips through every
// entry point and checks a crc error is thrown as Error.
#include <ploda/ploda.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

}  // namespace

int main() {
    std::vector<std::uint8_t> data;
    for (unsigned i = 0; i < 200000; i++) data.push_back(static_cast<std::uint8_t>((i * 7) % 251 ^ (i >> 9)));

    const std::vector<std::uint8_t> member = ploda::compress(data, {.level = 9});
    expect(ploda::decompress(member) == data, "compress() then decompress()");

    std::vector<std::uint8_t> streamed;
    ploda::VectorSink streamed_sink(streamed);
    ploda::Compressor compressor(streamed_sink, {.level = 9});
    compressor.write(std::span(data).first(1000));
    compressor.write(std::span(data).subspan(1000));
    compressor.finish();
    expect(streamed == member, "a Compressor gives the member of compress()");

    std::vector<std::uint8_t> restored;
    ploda::VectorSink restored_sink(restored);
    ploda::Decompressor decompressor(&restored_sink);
    decompressor.write(std::span(member).first(10));
    decompressor.write(std::span(member).subspan(10));
    decompressor.finish();
    expect(restored == data, "a Decompressor restores the data");

    std::vector<std::uint8_t> damaged = member;
    damaged[damaged.size() - 8] ^= 1;
    try {
        ploda::decompress(damaged);
        expect(false, "a damaged crc is refused");
    } catch (const ploda::Error& error) {
        expect(std::strcmp(error.what(), "invalid compressed data--crc error") == 0, error.what());
    }
    return failures == 0 ? 0 : 1;
}
