// Drives the compressor's objects directly for the compressor tests: raw
// deflate data of some input at a level, its decoding through the library's
// inflate, and the strict outside checker run on a member around the raw data.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "inflate.h"
#include "member_bytes.h"
#include "test_support.h"
#include "zip.h"

struct RawDeflate {
    Bytes data;
    uint32_t reported_size = 0;  // what the parser reported at the end
    uint16_t extra_flags = 0;
};

// Compresses input at the level with the parser, block coder and bit writer
// alone (no member around it); a piece size above 0 feeds the input through a
// pipe in pieces of that size, so reads come back short.
inline RawDeflate deflate_raw(const Bytes& input, int level, size_t piece = 0) {
    RawDeflate result;
    ploda::VectorSink sink(result.data);
    ploda::BitWriter bits(sink);
    ploda::BlockCoder coder(bits, level);
    ploda::Matcher matcher(coder, level);
    result.extra_flags = matcher.extra_flags();
    auto run = [&](ploda::Source& source) {
        ploda::FullReader reader(source);
        while (!matcher.encode_input()) {
            const ploda::InputRequest wanted = matcher.request();
            matcher.supply(reader.read(wanted.place, wanted.count));
        }
    };
    if (piece > 0) {
        const int in = pipe_with(input, piece);
        ReadingSource source(in);
        run(source);
        close(in);
    } else {
        ploda::MemorySource source(input);
        run(source);
    }
    bits.flush();
    result.reported_size = matcher.compressed_size();
    return result;
}

// Decodes raw deflate data through the library's block decoder. Eight bytes
// stand in for the member trailer, into which the decoder may read ahead.
inline Bytes inflate_raw(const Bytes& data, int* result = nullptr) {
    Bytes framed = data;
    framed.resize(data.size() + 8, 0);
    ploda::MemorySource source(framed);
    ploda::InputCursor input(source);
    ploda::OutputWindow window;
    Bytes plain;
    ploda::VectorSink sink(plain);
    window.start(sink);
    ploda::Inflater inflater(input, window);
    const int r = inflater.decode_stream();
    if (result != nullptr) *result = r;
    return plain;
}

// A member around raw deflate data, as the member writer frames it.
inline Bytes member_around(const Bytes& raw, const Bytes& plain) {
    static constexpr uint8_t HEADER[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x06};
    Bytes out;
    out.reserve(sizeof HEADER + raw.size() + 8);
    for (uint8_t b : HEADER) out.push_back(b);
    for (uint8_t b : raw) out.push_back(b);
    append_le(out, reference_crc(plain), 4);
    append_le(out, static_cast<uint32_t>(plain.size()), 4);
    return out;
}

struct CheckerResult {
    int status = -1;
    std::string text;
};

constexpr const char* CHECKER = PLODA_CHECKER;
inline bool checker_available() { return access(CHECKER, R_OK) == 0; }

// Runs the outside checker (verify or blocks) on the member.
inline CheckerResult run_checker(const std::string& command, const Bytes& member) {
    TempDir dir;
    std::string path = dir / "member.pd";
    write_file(path, member);
    std::string line = std::string("python3 ") + CHECKER + " " + command + " " + path + " 2>&1";
    CheckerResult result;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.text.append(chunk, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
