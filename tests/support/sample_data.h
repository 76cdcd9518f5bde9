// Deterministic sample inputs for the compressor's tests and benchmark: text of
// words, structured binary, and byte strings in which no 3-byte string repeats.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The same alias as the tests' own; the benchmark uses this header alone.
using Bytes = std::vector<uint8_t>;

struct SampleRandom {
    uint64_t state;
    explicit SampleRandom(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

// Lines of words from a small vocabulary with skewed frequencies.
inline Bytes sample_text(size_t size, uint64_t seed = 1) {
    static const char* const WORDS[] = {
        "the",    "member",  "window", "of",     "a",       "block",   "and",     "to",     "input",   "output",
        "match",  "literal", "code",   "length", "distance", "is",     "in",      "for",    "data",    "file",
        "bits",   "tree",    "with",   "when",   "stored",  "fixed",   "dynamic", "header", "trailer", "each",
        "symbol", "chain",   "hash",   "level",  "lazy",    "search",  "buffer",  "byte",   "that",    "it"};
    constexpr unsigned WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    SampleRandom random(seed);
    Bytes out;
    out.reserve(size + 16);
    unsigned column = 0;
    while (out.size() < size) {
        uint32_t r = random.next();
        unsigned pick = (r % WORD_COUNT) * ((r >> 8) % WORD_COUNT) / WORD_COUNT;  // favours early words
        std::string word = WORDS[pick];
        if ((r >> 20) % 17 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if ((r >> 24) % 23 == 0) word += std::to_string(r % 1000);
        for (char c : word) out.push_back(static_cast<uint8_t>(c));
        column += static_cast<unsigned>(word.size()) + 1;
        if (column > 70) {
            out.push_back('\n');
            column = 0;
        } else {
            out.push_back((r >> 28) % 9 == 0 ? ',' : ' ');
        }
    }
    out.resize(size);
    return out;
}

// Records of counters, small numbers and tags, with stretches of noise.
inline Bytes sample_binary(size_t size, uint64_t seed = 2) {
    SampleRandom random(seed);
    Bytes out;
    out.reserve(size + 32);
    uint32_t counter = 0x10000;
    while (out.size() < size) {
        uint32_t r = random.next();
        if (r % 13 == 0) {
            for (unsigned i = 0; i < 16 + r % 48; i++) out.push_back(static_cast<uint8_t>(random.next()));
            continue;
        }
        counter += 1 + r % 5;
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
        out.push_back(static_cast<uint8_t>(r >> 8) & 0x0F);
        out.push_back(static_cast<uint8_t>("ABCD"[(r >> 12) & 3]));
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(r >> 16) & 0x3);
    }
    out.resize(size);
    return out;
}

// Bytes in which no 3-byte string occurs twice, except where forced: forced[i]
// >= 0 fixes byte i (a copy planted on purpose). Throws if a planted copy would
// make another 3-byte string repeat.
// The bytes are drawn from the first `alphabet` values.
inline Bytes unrepeated(size_t size, uint64_t seed = 3, unsigned alphabet = 256, const std::vector<int>& forced = {},
                        size_t allowed_repeat_end = SIZE_MAX) {
    SampleRandom random(seed);
    std::vector<bool> seen(1u << 24);
    Bytes out(size);
    for (size_t k = 0; k < size; k++) {
        bool fixed = k < forced.size() && forced[k] >= 0;
        for (int attempt = 0;; attempt++) {
            out[k] = fixed ? static_cast<uint8_t>(forced[k]) : static_cast<uint8_t>(random.next() % alphabet);
            if (k < 2) break;
            uint32_t key = uint32_t(out[k - 2]) << 16 | uint32_t(out[k - 1]) << 8 | out[k];
            if (!seen[key] || k == allowed_repeat_end) {
                seen[key] = true;
                break;
            }
            if (fixed || attempt > 1000) throw std::runtime_error("no unrepeated byte at " + std::to_string(k));
        }
    }
    return out;
}
