// Compressing and restoring on eight threads at the same time: each thread
// compresses one input and restores another, with objects of its own, again
// and again; every result equals the one the same call gave alone beforehand.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ploda/ploda.h"
#include "pack_encoder.h"
#include "sample_data.h"
#include "test_support.h"

namespace {

// One streaming compression, written in pieces of the given size.
Bytes compress_in_pieces(const Bytes& data, const ploda::CompressOptions& options, size_t piece) {
    Bytes member;
    ploda::VectorSink sink(member);
    ploda::Compressor compressor(sink, options);
    for (size_t at = 0; at < data.size(); at += piece)
        compressor.write({data.data() + at, std::min(piece, data.size() - at)});
    compressor.finish();
    return member;
}

}  // namespace

TEST(Threads, EightCompressingAndRestoringAtOnceGiveTheirOwnResults) {
    constexpr int THREADS = 8;
    std::vector<Bytes> plain;
    std::vector<Bytes> files;
    for (int t = 0; t < THREADS; t++) {
        plain.push_back(t % 2 == 0 ? sample_text(120000 + 9001 * t, 40 + t) : sample_binary(80000 + 7001 * t, 50 + t));
        // Restored inputs differ from the compressed ones: members of other
        // data at other levels, a pack file, two members, a damaged member.
        Bytes other = t % 2 == 0 ? sample_binary(60000 + 5003 * t, 60 + t) : sample_text(150000 + 3001 * t, 70 + t);
        if (t == 3)
            files.push_back(pack_file(other));
        else
            files.push_back(ploda::compress(other, {9 - t, 0x1000u * unsigned(t)}));
        if (t == 5) {
            const Bytes second = ploda::compress(plain[0], {2});
            files.back().insert(files.back().end(), second.begin(), second.end());
        }
        if (t == 7) files.back()[files.back().size() / 2] ^= 0x20;
    }
    std::vector<Bytes> compressed_alone;
    std::vector<Decompressed> restored_alone;
    for (int t = 0; t < THREADS; t++) {
        compressed_alone.push_back(ploda::compress(plain[t], {1 + t, 0x5A0B3C41}));
        restored_alone.push_back(decompressed(files[t]));
    }
    EXPECT_EQ(restored_alone[5].data.size(), 150000 + 3001 * 5 + plain[0].size());
    EXPECT_NE(restored_alone[7].error, "");

    std::vector<int> wrong_members(THREADS, 0);
    std::vector<int> wrong_restores(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                const Bytes member = round == 1 ? compress_in_pieces(plain[t], {1 + t, 0x5A0B3C41}, 700 + 3000 * t)
                                                : ploda::compress(plain[t], {1 + t, 0x5A0B3C41});
                if (member != compressed_alone[t]) wrong_members[t]++;
                if (!(decompressed(files[t]) == restored_alone[t])) wrong_restores[t]++;
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(wrong_members[t], 0) << "thread " << t;
        EXPECT_EQ(wrong_restores[t], 0) << "thread " << t;
    }
}
