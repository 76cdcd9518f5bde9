// One-entry zip archives as the zip program writes them, made at test time:
// deflated or stored, from a file or a pipe, into a file or a pipe, with
// 64-bit sizes or without; each restores with -dc, -t and -d on both programs,
// and the same archive with a damaged CRC or cut short is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "cli_support.h"

namespace {

const ScratchWorkingDirectory scratch;

const char* const ZIP_PROGRAM = "/usr/bin/zip";

// Each command writes x.zip from the file f in the current directory.
struct Variant {
    const char* what;
    const char* command;
};
const Variant VARIANTS[] = {
    {"deflated, from a file", "zip -q x.zip f"},
    {"stored, from a file", "zip -q -0 x.zip f"},
    {"deflated, from a file, 64-bit sizes", "zip -q -fz x.zip f"},
    {"stored, from a file, 64-bit sizes", "zip -q -0 -fz x.zip f"},
    {"deflated, from a pipe", "cat f | zip -q x.zip -"},
    {"stored, from a pipe", "cat f | zip -q -0 x.zip -"},
    {"deflated, from a pipe, 32-bit sizes", "cat f | zip -q -fz- x.zip -"},
    {"stored, from a pipe, 32-bit sizes", "cat f | zip -q -0 -fz- x.zip -"},
    {"deflated, into a pipe", "zip -q - f | cat > x.zip"},
    {"stored, into a pipe", "zip -q -0 - f | cat > x.zip"},
    {"deflated, into a pipe, 64-bit sizes", "zip -q -fz - f | cat > x.zip"},
    {"stored, into a pipe, 64-bit sizes", "zip -q -0 -fz - f | cat > x.zip"},
    {"deflated, from a pipe into a pipe", "cat f | zip -q - - | cat > x.zip"},
    {"deflated, from a pipe into a pipe, 32-bit sizes", "cat f | zip -q -fz- - - | cat > x.zip"},
};

// Contents: empty, short enough for zip to store it even when asked to
// deflate, and larger than the decoders' buffers.
const struct {
    const char* what;
    Bytes data;
} CONTENTS[] = {
    {"empty", {}},
    {"short", bytes_of("hello\n")},
    {"large", sample_data(150000, 12)},
};

uint32_t word16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }

size_t find_last(const Bytes& b, const char* signature) {
    const Bytes s = bytes_of(signature);
    auto at = std::find_end(b.begin(), b.end(), s.begin(), s.end());
    return at == b.end() ? std::string::npos : static_cast<size_t>(at - b.begin());
}

// Where the reader takes the entry's CRC from: the data descriptor (the one
// before the central directory) when flag bit 3 is set, else the local header.
size_t crc_offset(const Bytes& archive) {
    if ((archive[6] & 0x08) == 0) return 14;
    const size_t central = find_last(archive, "PK\x01\x02");
    const Bytes before(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(central));
    return find_last(before, "PK\x07\x08") + 4;
}

RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = dir.path();
    return run_program(program, args, options);
}

TEST(ZipVariants, EveryOneEntryArchiveRestores) {
    if (access(ZIP_PROGRAM, X_OK) != 0) GTEST_SKIP() << "the zip program is not installed";
    for (const auto& content : CONTENTS) {
        for (const Variant& variant : VARIANTS) {
            TempDir dir;
            write_file(dir / "f", content.data);
            const RunResult made = run_in("/bin/sh", dir, {"-c", variant.command});
            ASSERT_EQ(made.status, 0) << variant.command << ": " << made.err;
            const Bytes archive = read_file(dir / "x.zip");
            ASSERT_GE(archive.size(), 30u);
            const size_t data_start = 30 + word16(archive, 26) + word16(archive, 28);
            const size_t central = find_last(archive, "PK\x01\x02");
            ASSERT_NE(central, std::string::npos);
            Bytes bad_crc = archive;
            bad_crc[crc_offset(archive)] ^= 0x10;
            write_file(dir / "bad_crc.zip", bad_crc);
            // Cut inside the entry's data or its descriptor.
            const Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>((data_start + central) / 2));
            write_file(dir / "cut.zip", cut);
            // An empty stored entry without a descriptor has nothing to cut.
            const bool cut_is_short = central > data_start;

            for (const auto& program : BOTH_PROGRAMS) {
                SCOPED_TRACE(program + ": " + content.what + ", " + variant.what);
                RunResult r = run_in(program, dir, {"-dc", "x.zip"});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, text_of(content.data));

                r = run_in(program, dir, {"-t", "x.zip"});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");

                r = run_in(program, dir, {"-d", "-S", ".zip", "-k", "x.zip"});
                EXPECT_EQ(r.status, 0) << r.err;
                if (path_exists(dir / "x")) {
                    EXPECT_EQ(read_file(dir / "x"), content.data);
                    unlink((dir / "x").c_str());
                } else {
                    ADD_FAILURE() << "no output";
                }

                const std::string name = program.substr(program.rfind('/') + 1);
                r = run_in(program, dir, {"-dc", "bad_crc.zip"});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "\n" + name + ": bad_crc.zip: invalid compressed data--crc error\n");

                if (cut_is_short) {
                    r = run_in(program, dir, {"-t", "cut.zip"});
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, "\n" + name + ": cut.zip: unexpected end of file\n");
                }
            }
        }
    }
}

}  // namespace
