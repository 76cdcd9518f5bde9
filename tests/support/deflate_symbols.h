// Test-side reading of deflate data symbol by symbol: block types, the literals
// and matches in order, and the code lengths each dynamic block describes, so
// the compressor's choices can be checked exactly. Throws on malformed data.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "test_support.h"

// Walks a deflate stream bit by bit, keeping what each block encoded next to the bytes it yields.
// read_deflate draws all bits from one BitReader, builds its Code tables anew for each Huffman
// block, and adds every literal or match to both the block's symbols and the output. That output
// spans all blocks, so a match may reach back into an earlier one. Reading stops after the block
// marked final; later bytes, such as a trailer, stay unread.
struct DeflateSymbol {
    unsigned length = 0;  // 0 for a literal
    unsigned distance = 0;
    // Meaningful only while length is 0; a match leaves it 0, so comparing all three fields still
    // works.
    unsigned literal = 0;
    bool operator==(const DeflateSymbol&) const = default;
};

inline void PrintTo(const DeflateSymbol& s, std::ostream* os) {
    if (s.length == 0)
        *os << "literal " << s.literal;
    else
        *os << "match " << s.length << "@" << s.distance;
}

struct DeflateBlock {
    int type = 0;  // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    // Stays 0 except for stored blocks, whose bytes go to the output but not into symbols.
    size_t stored_length = 0;
    unsigned length_code_count = 0;  // code-length code lengths sent (dynamic)
    std::vector<DeflateSymbol> symbols;  // without the end of block
    // Filled for dynamic blocks only; the last has 19 entries indexed by symbol, not by the order
    // in which they were sent.
    std::vector<unsigned> literal_lengths, distance_lengths, length_code_lengths;
    size_t literal_count() const {
        size_t n = 0;
        for (const auto& s : symbols) n += s.length == 0;
        return n;
    }
};

struct DeflateReading {
    std::vector<DeflateBlock> blocks;
    Bytes plain;
    size_t bytes_used = 0;
};

namespace deflate_symbols_detail {

struct BitReader {
    const Bytes& data;
    size_t bit = 0;
    // The lowest bit comes first, in the bytes and in the value: from 0x05, take(1) gives 1 and
    // take(2) then gives 2. Taking 0 bits returns 0 without touching the data.
    unsigned take(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++, bit++) {
            if (bit / 8 >= data.size()) throw std::runtime_error("deflate data ends early");
            v |= ((data[bit / 8] >> (bit % 8)) & 1u) << i;
        }
        return v;
    }
};

// A canonical code from its lengths; the compressor always writes complete
// prefix codes of at least two symbols, so anything else is refused.
struct Code {
    std::array<unsigned, 16> count{};
    std::vector<unsigned> symbols;  // in canonical order
    Code(const std::vector<unsigned>& lengths, int limit) {
        for (unsigned len : lengths) {
            if (len > static_cast<unsigned>(limit)) throw std::runtime_error("code too long");
            count[len]++;
        }
        count[0] = 0;
        // Counts the codes still free at each length, doubling with every bit. Lengths 1, 2, 2
        // leave 1 and then 0, which is complete; a lone length 1 leaves 1, which only doubles.
        int64_t left = 1;
        for (int len = 1; len <= 15; len++) {
            left = left * 2 - count[len];
            if (left < 0) throw std::runtime_error("over-subscribed code");
        }
        if (left != 0) throw std::runtime_error("incomplete code");
        for (int len = 1; len <= 15; len++)
            for (size_t s = 0; s < lengths.size(); s++)
                if (lengths[s] == static_cast<unsigned>(len)) symbols.push_back(static_cast<unsigned>(s));
    }
    // Code bits arrive highest first, so they are shifted in singly. first is the lowest code of
    // the current length and index the place of its symbol. With lengths 1, 2, 2 the bits 1, 0
    // miss at length 1, then give code 2, first 2, index 1: symbol 1.
    unsigned decode(BitReader& in) const {
        unsigned code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; len++) {
            code |= in.take(1);
            // code is never below first here, since a miss means it was at least first + count, so
            // the unsigned difference cannot wrap.
            if (code - first < count[len]) return symbols[index + (code - first)];
            index += count[len];
            first = (first + count[len]) << 1;
            code <<= 1;
        }
        throw std::runtime_error("bad code");
    }
};

}  // namespace deflate_symbols_detail

inline DeflateReading read_deflate(const Bytes& data) {
    using namespace deflate_symbols_detail;
    DeflateReading result;
    BitReader in{data};
    bool final = false;
    while (!final) {
        DeflateBlock block;
        block.final = final = in.take(1) != 0;
        block.type = static_cast<int>(in.take(2));
        if (block.type == 0) {
            // Stored data begins on a byte boundary: bit 3 moves to 8, while bit 8 stays.
            in.bit = (in.bit + 7) & ~size_t{7};
            unsigned len = in.take(16), nlen = in.take(16);
            if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("stored length check");
            block.stored_length = len;
            for (unsigned i = 0; i < len; i++) result.plain.push_back(static_cast<uint8_t>(in.take(8)));
            result.blocks.push_back(block);
            continue;
        }
        if (block.type == 3) throw std::runtime_error("reserved block type");
        std::vector<unsigned> lit(288), dist(30);
        if (block.type == 1) {
            // All 288 symbols get a length, though 286 and 287 are refused below; without them
            // Code would find the set incomplete.
            for (unsigned s = 0; s < 288; s++) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            dist.assign(32, 5u);  // 30 and 31 complete the code but never occur
        } else {
            unsigned hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
            std::vector<unsigned> cl(19);
            for (unsigned i = 0; i < hclen; i++) cl[CODE_LENGTH_ORDER[i]] = in.take(3);
            Code cl_code(cl, 7);
            std::vector<unsigned> lengths;
            // Literal and distance lengths form one sequence, so a repeat may cross from one to
            // the other; they are split only afterwards.
            while (lengths.size() < hlit + hdist) {
                unsigned sym = cl_code.decode(in);
                if (sym < 16) {
                    lengths.push_back(sym);
                } else if (sym == 16) {
                    if (lengths.empty()) throw std::runtime_error("repeat with no length");
                    unsigned n = 3 + in.take(2), v = lengths.back();
                    lengths.insert(lengths.end(), n, v);
                } else {
                    unsigned n = sym == 17 ? 3 + in.take(3) : 11 + in.take(7);
                    lengths.insert(lengths.end(), n, 0u);
                }
            }
            // The last repeat can overshoot, as the loop only checks the size between symbols.
            if (lengths.size() != hlit + hdist) throw std::runtime_error("lengths run past the counts");
            lit.assign(lengths.begin(), lengths.begin() + hlit);
            dist.assign(lengths.begin() + hlit, lengths.end());
            block.literal_lengths = lit;
            block.distance_lengths = dist;
            block.length_code_lengths = cl;
            block.length_code_count = hclen;
        }
        Code lit_code(lit, 15), dist_code(dist, 15);
        for (;;) {
            unsigned sym = lit_code.decode(in);
            if (sym < 256) {
                block.symbols.push_back({0, 0, sym});
                result.plain.push_back(static_cast<uint8_t>(sym));
                continue;
            }
            if (sym == 256) break;
            if (sym > 285) throw std::runtime_error("bad length symbol");
            unsigned k = sym - 257;
            unsigned length = LENGTH_BASE[k] + in.take(LENGTH_EXTRA[k]);
            unsigned ds = dist_code.decode(in);
            if (ds > 29) throw std::runtime_error("bad distance symbol");
            unsigned distance = DISTANCE_BASE[ds] + in.take(DISTANCE_EXTRA[ds]);
            if (distance > result.plain.size()) throw std::runtime_error("distance before the start");
            // Copies byte by byte because the source may overlap the output: distance 1 and length
            // 4 after "a" append four more.
            for (unsigned i = 0; i < length; i++) result.plain.push_back(result.plain[result.plain.size() - distance]);
            block.symbols.push_back({length, distance, 0});
        }
        result.blocks.push_back(block);
    }
    // A partly used last byte counts whole: ending at bit 17 gives 3.
    result.bytes_used = (in.bit + 7) / 8;
    return result;
}
