// The shaped members of shaped_deflate.h: a test-side deflate writer that
// chooses every block type, size, code and padding bit itself from a seeded
// generator, and knows the plain data it codes.
#include "shaped_deflate.h"

#include <algorithm>
#include <array>
#include <queue>
#include <stdexcept>

#include "bit_stream.h"
#include "coders.h"
#include "member_bytes.h"
#include "sample_data.h"

namespace {

constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned FAR = 32768;

// CRC-32 by a table made here, apart from the library's.
class TableCrc {
public:
    TableCrc() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table_[n] = c;
        }
    }
    uint32_t of(const Bytes& data, size_t from) const {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = from; i < data.size(); i++) c = table_[(c ^ data[i]) & 0xFF] ^ (c >> 8);
        return ~c;
    }

private:
    std::array<uint32_t, 256> table_{};
};

struct Token {
    unsigned length = 0;  // 0: a literal
    unsigned distance = 0;
    uint8_t literal = 0;
};

unsigned length_symbol(unsigned length) {
    if (length == 258) return 285;
    unsigned k = 27;
    while (LENGTH_BASE[k] > length) k--;
    return 257 + k;
}

unsigned distance_symbol(unsigned distance) {
    unsigned d = 29;
    while (DISTANCE_BASE[d] > distance) d--;
    return d;
}

// Huffman code lengths of at most limit bits for the symbols that occur: a
// single symbol gets a code of one bit; frequencies are halved until the
// longest code fits.
std::vector<unsigned> code_lengths(std::vector<uint64_t> frequency, unsigned limit) {
    std::vector<unsigned> lengths(frequency.size(), 0);
    std::vector<size_t> used;
    for (size_t s = 0; s < frequency.size(); s++)
        if (frequency[s] > 0) used.push_back(s);
    if (used.size() == 1) lengths[used[0]] = 1;
    if (used.size() <= 1) return lengths;
    for (;;) {
        struct Node {
            uint64_t weight;
            int left, right;  // -1: a leaf
        };
        std::vector<Node> nodes;
        using Entry = std::pair<uint64_t, int>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        for (size_t s : used) {
            nodes.push_back({frequency[s], -1, -1});
            queue.push({frequency[s], int(nodes.size() - 1)});
        }
        while (queue.size() > 1) {
            const Entry a = queue.top();
            queue.pop();
            const Entry b = queue.top();
            queue.pop();
            nodes.push_back({a.first + b.first, a.second, b.second});
            queue.push({a.first + b.first, int(nodes.size() - 1)});
        }
        std::vector<unsigned> depth(nodes.size(), 0);
        unsigned longest = 0;
        for (size_t n = nodes.size(); n-- > used.size();) {
            depth[size_t(nodes[n].left)] = depth[n] + 1;
            depth[size_t(nodes[n].right)] = depth[n] + 1;
        }
        for (size_t i = 0; i < used.size(); i++) longest = std::max(longest, depth[i]);
        if (longest <= limit) {
            for (size_t i = 0; i < used.size(); i++) lengths[used[i]] = depth[i];
            return lengths;
        }
        for (size_t s : used) frequency[s] = (frequency[s] + 1) / 2;
    }
}

struct TokenMix {
    unsigned match_percent = 30;
    unsigned far_percent = 2;  // of matches, exactly 32768 back when there is that much
    unsigned alphabet = 40;    // literals from the first letters after a space
};

// Writes one member's deflate data block by block from a seeded generator.
class ShapeWriter {
public:
    explicit ShapeWriter(SampleRandom& random) : random_(random) {
        std::vector<unsigned> lengths(288);
        for (unsigned s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        fixed_lengths_ = lengths;
        fixed_codes_ = canonical_codes(lengths);
    }

    size_t size() const { return bits_.bytes().size(); }
    size_t plain_size() const { return plain_.size(); }
    unsigned pick(unsigned n) { return random_.next() % n; }
    bool chance(unsigned percent) { return pick(100) < percent; }

    std::vector<Token> tokens(size_t count, const TokenMix& mix) {
        std::vector<Token> out(count);
        for (Token& t : out) {
            if (!plain_.empty() && chance(mix.match_percent)) {
                const unsigned reach = unsigned(std::min<size_t>(plain_.size(), FAR));
                if (reach == FAR && chance(mix.far_percent)) {
                    t.distance = FAR;
                } else {
                    t.distance = 1 + (chance(50) ? pick(std::min(reach, 64u)) : pick(reach));
                }
                const unsigned r = pick(100);
                t.length = r < 80 ? 3 + pick(10) : r < 97 ? 3 + pick(60) : 258;
                for (unsigned i = 0; i < t.length; i++) plain_.push_back(plain_[plain_.size() - t.distance]);
            } else {
                t.literal = uint8_t(chance(90) ? ' ' + pick(mix.alphabet) : pick(256));
                plain_.push_back(t.literal);
            }
        }
        return out;
    }

    // A block header: the final flag and the type.
    void header(bool final, unsigned type) { bits_.bits(final ? 1 : 0, 1).bits(type, 2); }

    // A stored block of length fresh bytes; loose padding bits are random and,
    // where there are any, not all zero.
    void stored(size_t length, bool final, bool loose) {
        header(final, 0);
        const unsigned pad = unsigned((8 - bits_.bit_length() % 8) % 8);
        if (pad > 0) bits_.bits(loose ? 1 + pick((1u << pad) - 1) : 0, pad);
        bits_.bits(uint32_t(length), 16).bits(uint32_t(~length & 0xFFFF), 16);
        Bytes data(length);
        const bool copied = plain_.size() > length && chance(30);
        const size_t from = copied ? pick(unsigned(plain_.size() - length)) : 0;
        for (size_t i = 0; i < length; i++) data[i] = copied ? plain_[from + i] : uint8_t(random_.next());
        bits_.append(data);
        plain_.insert(plain_.end(), data.begin(), data.end());
    }

    void fixed(const std::vector<Token>& tokens, bool final) {
        header(final, 1);
        symbols(tokens, fixed_codes_, fixed_lengths_, FIXED_DISTANCE_CODES, FIXED_DISTANCE_LENGTHS);
    }

    // A dynamic block with codes made for its symbols; full counts sends all
    // 286 literal/length and 30 distance lengths, and plain_lengths sends every
    // length on its own, without the repeat codes.
    void dynamic(const std::vector<Token>& tokens, bool final, bool full_counts, bool plain_lengths) {
        std::vector<uint64_t> literal_frequency(286, 0), distance_frequency(30, 0);
        literal_frequency[END_OF_BLOCK] = 1;
        for (const Token& t : tokens) {
            if (t.length == 0) {
                literal_frequency[t.literal]++;
            } else {
                literal_frequency[length_symbol(t.length)]++;
                distance_frequency[distance_symbol(t.distance)]++;
            }
        }
        // The end code alone would be a code of one bit, which a strict reading
        // takes for incomplete: an unused literal completes it.
        if (tokens.empty()) literal_frequency[pick(256)] = 1;
        const std::vector<unsigned> literal_lengths = code_lengths(literal_frequency, 15);
        const std::vector<unsigned> distance_lengths = code_lengths(distance_frequency, 15);
        unsigned literal_count = 286, distance_count = 30;
        if (!full_counts) {
            while (literal_count > 257 && literal_lengths[literal_count - 1] == 0) literal_count--;
            while (distance_count > 1 && distance_lengths[distance_count - 1] == 0) distance_count--;
        }
        std::vector<unsigned> sequence(literal_lengths.begin(), literal_lengths.begin() + literal_count);
        sequence.insert(sequence.end(), distance_lengths.begin(), distance_lengths.begin() + distance_count);

        // The lengths as code-length symbols (with their extra bits); a run may
        // cross from the literal/length lengths into the distance lengths.
        struct LengthSymbol {
            unsigned symbol, extra, extra_bits;
        };
        std::vector<LengthSymbol> coded;
        for (size_t i = 0; i < sequence.size();) {
            size_t run = 1;
            while (i + run < sequence.size() && sequence[i + run] == sequence[i]) run++;
            if (plain_lengths) run = 1;
            if (sequence[i] == 0 && run >= 11) {
                const size_t n = std::min<size_t>(run, 138);
                coded.push_back({18, unsigned(n - 11), 7});
                i += n;
            } else if (sequence[i] == 0 && run >= 3) {
                coded.push_back({17, unsigned(run - 3), 3});
                i += run;
            } else if (run >= 4) {
                coded.push_back({sequence[i], 0, 0});
                const size_t n = std::min<size_t>(run - 1, 6);
                coded.push_back({16, unsigned(n - 3), 2});
                i += 1 + n;
            } else {
                coded.push_back({sequence[i], 0, 0});
                i++;
            }
        }
        std::vector<uint64_t> length_frequency(19, 0);
        for (const LengthSymbol& c : coded) length_frequency[c.symbol]++;
        // A code-length code of one symbol would be incomplete: a second one completes it.
        if (std::count_if(length_frequency.begin(), length_frequency.end(), [](uint64_t f) { return f > 0; }) == 1)
            length_frequency[length_frequency[0] > 0 ? 1 : 0] = 1;
        const std::vector<unsigned> length_lengths = code_lengths(length_frequency, 7);
        const std::vector<uint32_t> length_codes = canonical_codes(length_lengths);
        unsigned length_count = 19;
        while (length_count > 4 && length_lengths[CODE_LENGTH_ORDER[length_count - 1]] == 0) length_count--;

        header(final, 2);
        bits_.bits(literal_count - 257, 5).bits(distance_count - 1, 5).bits(length_count - 4, 4);
        for (unsigned i = 0; i < length_count; i++) bits_.bits(length_lengths[CODE_LENGTH_ORDER[i]], 3);
        for (const LengthSymbol& c : coded) {
            bits_.code(length_codes[c.symbol], length_lengths[c.symbol]);
            if (c.extra_bits > 0) bits_.bits(c.extra, c.extra_bits);
        }
        symbols(tokens, canonical_codes(literal_lengths), literal_lengths, canonical_codes(distance_lengths),
                distance_lengths);
    }

    // A block of one random type holding these tokens.
    void any_block(const std::vector<Token>& tokens, bool final) {
        if (chance(50))
            fixed(tokens, final);
        else
            dynamic(tokens, final, chance(20), chance(10));
    }

    // A run of blocks of one symbol each, or none: fixed, dynamic and stored.
    void one_symbol_run(size_t count) {
        const TokenMix mix{50, 10, 60};
        for (size_t i = 0; i < count; i++) {
            const unsigned r = pick(100);
            if (r < 8) {
                stored(pick(2), false, chance(50));
            } else if (r < 14) {
                any_block({}, false);
            } else {
                any_block(tokens(1, mix), false);
            }
        }
    }

    // The member: header, the data written, CRC and length of its plain data.
    // The plain data is appended to all_plain.
    Bytes member(const TableCrc& crc, Bytes& all_plain) {
        Bytes out = member_header(MemberLayout{});
        out.insert(out.end(), bits_.bytes().begin(), bits_.bytes().end());
        append_le(out, crc.of(plain_, 0), 4);
        append_le(out, uint32_t(plain_.size()), 4);
        all_plain.insert(all_plain.end(), plain_.begin(), plain_.end());
        return out;
    }

private:
    static inline const std::vector<unsigned> FIXED_DISTANCE_LENGTHS = std::vector<unsigned>(30, 5);
    static inline const std::vector<uint32_t> FIXED_DISTANCE_CODES = canonical_codes(FIXED_DISTANCE_LENGTHS);

    void symbols(const std::vector<Token>& tokens, const std::vector<uint32_t>& literal_codes,
                 const std::vector<unsigned>& literal_lengths, const std::vector<uint32_t>& distance_codes,
                 const std::vector<unsigned>& distance_lengths) {
        for (const Token& t : tokens) {
            if (t.length == 0) {
                bits_.code(literal_codes[t.literal], literal_lengths[t.literal]);
                continue;
            }
            const unsigned l = length_symbol(t.length), d = distance_symbol(t.distance);
            bits_.code(literal_codes[l], literal_lengths[l]);
            if (LENGTH_EXTRA[l - 257] > 0) bits_.bits(t.length - LENGTH_BASE[l - 257], LENGTH_EXTRA[l - 257]);
            bits_.code(distance_codes[d], distance_lengths[d]);
            if (DISTANCE_EXTRA[d] > 0) bits_.bits(t.distance - DISTANCE_BASE[d], DISTANCE_EXTRA[d]);
        }
        bits_.code(literal_codes[END_OF_BLOCK], literal_lengths[END_OF_BLOCK]);
    }

    SampleRandom& random_;
    BitStream bits_;
    Bytes plain_;
    std::vector<unsigned> fixed_lengths_;
    std::vector<uint32_t> fixed_codes_;
};

// A token count: mostly a few hundred to a few thousand, sometimes tiny or large.
size_t token_count(ShapeWriter& w) {
    const unsigned r = w.pick(100);
    return r < 10 ? w.pick(10) : r < 80 ? 100 + w.pick(4000) : 4000 + w.pick(40000);
}

// Blocks of the shape until the data reaches size, then a final block.
void write_shape(ShapeWriter& w, DeflateShape shape, size_t size) {
    const TokenMix text;
    const TokenMix far{45, 35, 30};
    while (w.size() < size) {
        const unsigned r = w.pick(100);
        switch (shape) {
        case DeflateShape::mixed:
            if (r < 15)
                w.stored(r < 2 ? 65535 : w.pick(65536), false, w.chance(50));
            else if (r < 17)
                w.one_symbol_run(20 + w.pick(300));
            else
                w.any_block(w.tokens(token_count(w), text), false);
            break;
        case DeflateShape::loose_padding:
            if (r < 60)
                w.stored(r < 20 ? w.pick(40) : w.pick(20000), false, true);
            else
                w.fixed(w.tokens(w.pick(30), text), false);
            break;
        case DeflateShape::one_symbol_runs:
            if (r < 30)
                w.one_symbol_run(100 + w.pick(3000));
            else
                w.any_block(w.tokens(token_count(w), text), false);
            break;
        case DeflateShape::fixed_only:
            w.fixed(w.tokens(r < 5 ? 0 : token_count(w), text), false);
            break;
        case DeflateShape::far_matches:
            if (r < 5)
                w.stored(w.pick(40000), false, false);
            else
                w.any_block(w.tokens(token_count(w), far), false);
            break;
        default:
            throw std::logic_error("no blocks for this shape");
        }
    }
    // The final block, of a type the shape uses.
    if (shape == DeflateShape::fixed_only || w.chance(50))
        w.fixed(w.tokens(w.pick(50), text), true);
    else if (shape == DeflateShape::loose_padding || w.chance(30))
        w.stored(w.pick(100), true, shape == DeflateShape::loose_padding);
    else
        w.dynamic(w.tokens(w.pick(50), text), true, false, false);
}

// Empty members, one of each form: a fixed block, a stored block, a dynamic
// block of the end code alone, several empty blocks.
Bytes empty_member(unsigned form, SampleRandom& random, const TableCrc& crc, Bytes& plain) {
    ShapeWriter w(random);
    switch (form % 4) {
    case 0: w.fixed({}, true); break;
    case 1: w.stored(0, true, true); break;
    case 2: w.dynamic({}, true, form >= 4, false); break;
    default:
        w.stored(0, false, false);
        w.dynamic({}, false, true, true);
        w.fixed({}, false);
        w.stored(0, true, true);
        break;
    }
    return w.member(crc, plain);
}

}  // namespace

std::string shape_name(DeflateShape shape) {
    switch (shape) {
    case DeflateShape::mixed: return "mixed";
    case DeflateShape::loose_padding: return "loose_padding";
    case DeflateShape::one_symbol_runs: return "one_symbol_runs";
    case DeflateShape::fixed_only: return "fixed_only";
    case DeflateShape::far_matches: return "far_matches";
    case DeflateShape::empty_members: return "empty_members";
    case DeflateShape::several_members: return "several_members";
    }
    return "?";
}

ShapedFile shaped_file(DeflateShape shape, size_t size, uint64_t seed) {
    SampleRandom random(seed);
    const TableCrc crc;
    ShapedFile out;
    auto add = [&out](const Bytes& member) {
        out.member_starts.push_back(out.file.size());
        out.file.insert(out.file.end(), member.begin(), member.end());
    };
    auto shaped_member = [&](DeflateShape member_shape, size_t member_size) {
        ShapeWriter w(random);
        write_shape(w, member_shape, member_size);
        add(w.member(crc, out.plain));
    };
    switch (shape) {
    case DeflateShape::empty_members:
        for (unsigned form = 0; form < 8; form++) {
            add(empty_member(form, random, crc, out.plain));
            if (form == 3) shaped_member(DeflateShape::mixed, 300000);
        }
        break;
    case DeflateShape::several_members: {
        const DeflateShape parts[] = {DeflateShape::mixed, DeflateShape::far_matches, DeflateShape::fixed_only,
                                      DeflateShape::loose_padding, DeflateShape::one_symbol_runs};
        for (size_t i = 0; i < std::size(parts); i++) {
            shaped_member(parts[i], size / std::size(parts));
            if (i == 1) add(empty_member(unsigned(i), random, crc, out.plain));
        }
        break;
    }
    default:
        shaped_member(shape, size);
        break;
    }
    return out;
}
