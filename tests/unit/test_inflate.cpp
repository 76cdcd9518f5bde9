// Decoding tables and the block decoder: table shapes and results for the codes
// the decoder builds, and hand-made streams decoded from a descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "bit_stream.h"
#include "inflate.h"
#include "member_bytes.h"
#include "notes.h"
#include "sample_data.h"
#include "test_support.h"

using namespace ploda;

namespace {

// ---------------------------------------------------------------------------
// Table helpers

// Counts allocations, fills fresh tables with a pattern no slot may keep, and
// fails the allocation numbered fail_at (1-based; 0 never fails).
int allocation_count;
int live_tables;
int fail_at;
void* counting_allocator(size_t size) {
    if (++allocation_count == fail_at) return nullptr;
    void* memory = std::malloc(size);
    if (memory != nullptr) {
        std::memset(memory, 0xAB, size);
        live_tables++;
    }
    return memory;
}
void counting_releaser(void* memory) {
    live_tables--;
    std::free(memory);
}

struct AllocatorHook {
    explicit AllocatorHook(int fail = 0) {
        allocation_count = 0;
        live_tables = 0;
        fail_at = fail;
        memory.allocate = counting_allocator;
        memory.release = counting_releaser;
    }
    ~AllocatorHook() { EXPECT_EQ(live_tables, 0); }
    TableMemory memory;
};

std::vector<unsigned> fixed_literal_lengths() {
    std::vector<unsigned> lengths(288);
    for (unsigned s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return lengths;
}

unsigned reversed(uint32_t code, unsigned n) {
    unsigned r = 0;
    for (unsigned i = 0; i < n; i++) r |= ((code >> (n - 1 - i)) & 1) << i;
    return r;
}

// Follows the bits (first bit in bit 0) through the tables; returns the final
// slot, or the TAG_INVALID slot met on the way. used is the bits consumed.
const DecodeEntry* look_up(const DecodeEntry* root, unsigned root_width, uint32_t bits, unsigned& used) {
    const DecodeEntry* entry = root + (bits & LOW_BIT_MASK[root_width]);
    used = 0;
    while (entry->tag > TAG_LITERAL && entry->tag != TAG_INVALID) {
        EXPECT_LE(entry->tag, 31);
        used += entry->used_bits;
        const unsigned n = entry->tag - 16u;
        EXPECT_LE(n, root_width) << "a sub-table wider than the root";
        entry = entry->subtable + ((bits >> used) & LOW_BIT_MASK[n]);
    }
    used += entry->used_bits;
    return entry;
}

int chain_length(DecodeEntry* root) {
    int n = 0;
    for (DecodeEntry* t = root; t != nullptr; t = t[-1].subtable) n++;
    return n;
}

// Every symbol's code leads to its own slot; every other pattern of the longest
// length meets TAG_INVALID; no slot is left unwritten.
void check_code(const std::vector<unsigned>& lengths, unsigned simple, const uint16_t* base, const uint16_t* extra,
                DecodeEntry* root, unsigned width) {
    const auto codes = canonical_codes(lengths);
    unsigned longest = 0;
    for (unsigned len : lengths) longest = std::max(longest, len);
    std::vector<int> owner(size_t(1) << longest, -1);
    for (size_t s = 0; s < lengths.size(); s++) {
        if (lengths[s] == 0) continue;
        const unsigned len = lengths[s];
        const unsigned r = reversed(codes[s], len);
        for (unsigned high = 0; high < (1u << (longest - len)); high++) owner[r | high << len] = int(s);
    }
    for (uint32_t pattern = 0; pattern < owner.size(); pattern++) {
        unsigned used = 0;
        const DecodeEntry* entry = look_up(root, width, pattern, used);
        const int s = owner[pattern];
        ASSERT_TRUE(entry->tag <= 13 || entry->tag == TAG_END_OF_BLOCK || entry->tag == TAG_LITERAL ||
                    entry->tag == TAG_INVALID)
            << "pattern " << pattern;
        if (s < 0) {
            ASSERT_EQ(entry->tag, TAG_INVALID) << "pattern " << pattern;
            continue;
        }
        ASSERT_EQ(used, lengths[s]) << "symbol " << s;
        if (unsigned(s) < simple) {
            ASSERT_EQ(entry->tag, s < 256 ? TAG_LITERAL : TAG_END_OF_BLOCK);
            ASSERT_EQ(entry->value, s);
        } else {
            ASSERT_EQ(entry->tag, uint8_t(extra[s - simple])) << "symbol " << s;
            if (entry->tag != TAG_INVALID) {
                ASSERT_EQ(entry->value, base[s - simple]);
            }
        }
    }
}

// What a fast slot (not a link) names, in the terms of the careful tables.
struct FastSymbol {
    unsigned tag;
    unsigned value;
    unsigned extra_bits;
};
FastSymbol fast_symbol(FastEntry slot) {
    if (slot & FAST_INVALID) return {TAG_INVALID, 0, 0};
    if (slot & FAST_END_OF_BLOCK) return {TAG_END_OF_BLOCK, 256, 0};
    if (slot & FAST_LITERAL) return {TAG_LITERAL, fast_value(slot), 0};
    return {fast_taken(slot) - fast_count(slot), fast_value(slot), fast_taken(slot) - fast_count(slot)};
}

// The fast tables of a complete code: every pattern of the longest length
// leads, through at most one link, to the slot of the symbol whose code
// begins it, which takes that code's bits and the symbol's extra bits.
void check_fast_code(const std::vector<unsigned>& lengths, unsigned simple, const uint16_t* base,
                     const uint16_t* extra, const FastEntry* table, unsigned root_bits) {
    const auto codes = canonical_codes(lengths);
    unsigned longest = 0;
    for (unsigned len : lengths) longest = std::max(longest, len);
    const unsigned span = std::max(longest, root_bits);
    std::vector<int> owner(size_t(1) << span, -1);
    for (size_t s = 0; s < lengths.size(); s++) {
        if (lengths[s] == 0) continue;
        const unsigned r = reversed(codes[s], lengths[s]);
        for (unsigned high = 0; high < (1u << (span - lengths[s])); high++) owner[r | high << lengths[s]] = int(s);
    }
    for (uint32_t pattern = 0; pattern < owner.size(); pattern++) {
        SCOPED_TRACE(pattern);
        FastEntry slot = table[pattern & LOW_BIT_MASK[root_bits]];
        unsigned used = 0;
        if (slot & FAST_LINK) {
            ASSERT_EQ(fast_taken(slot), root_bits);
            ASSERT_GT(longest, root_bits);
            ASSERT_LE(fast_count(slot), longest - root_bits);
            used = root_bits;
            slot = table[fast_value(slot) + ((pattern >> root_bits) & LOW_BIT_MASK[fast_count(slot)])];
            ASSERT_FALSE(slot & FAST_LINK);
        }
        const int s = owner[pattern];
        if (s < 0) {
            ASSERT_TRUE(slot & FAST_INVALID);
            continue;
        }
        const FastSymbol got = fast_symbol(slot);
        if (unsigned(s) < simple) {
            ASSERT_EQ(got.tag, s < 256 ? TAG_LITERAL : TAG_END_OF_BLOCK);
            if (s < 256) {
                ASSERT_EQ(got.value, unsigned(s));
            }
        } else {
            ASSERT_EQ(got.tag, unsigned(extra[s - simple]));
            if (got.tag != TAG_INVALID) {
                ASSERT_EQ(got.value, base[s - simple]);
            }
        }
        if (got.tag == TAG_INVALID) continue;
        ASSERT_EQ(used + fast_taken(slot), lengths[s] + got.extra_bits);
    }
}

TEST(DecodeTable, EdgeCasesOfTheBuilder) {
    struct Case {
        const char* name;
        std::vector<unsigned> lengths;
        unsigned proposed;
        int result;
        unsigned width;
        int tables;
    };
    const std::vector<Case> cases = {
        {"all lengths zero", std::vector<unsigned>(19, 0), 7, TABLE_COMPLETE, 0, 0},
        {"one code of length 1", {0, 0, 1, 0}, 7, TABLE_COMPLETE, 1, 1},
        {"one code of length 2", {0, 2, 0}, 7, TABLE_INCOMPLETE, 2, 1},
        {"three 1-bit codes", {1, 1, 1}, 7, TABLE_OVERSUBSCRIBED, 7, 0},
        {"over-subscribed at the longest length", {1, 2, 3, 3, 3}, 9, TABLE_OVERSUBSCRIBED, 9, 0},
        {"root lowered to the longest code", {2, 3, 4, 4, 1}, 9, TABLE_COMPLETE, 4, 1},
        {"root raised to a single 10-bit code", {0, 10}, 9, TABLE_INCOMPLETE, 10, 1},
        {"root raised to the shortest code", {3, 3, 3, 3, 3, 3, 3, 3}, 2, TABLE_COMPLETE, 3, 1},
        {"a 15-bit code under a 6-bit root", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}, 6,
         TABLE_COMPLETE, 6, 3},
        // The first code under each 1-bit prefix is 13 bits long: 32 sub-tables of
        // 6 bits, each over 64 sub-tables of 1 bit.
        {"a lone 13-bit code under a 6-bit root", {1, 13}, 6, TABLE_INCOMPLETE, 6, 1 + 32 + 32 * 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AllocatorHook hook;
        DecodeEntry* root = reinterpret_cast<DecodeEntry*>(&hook);
        unsigned width = c.proposed;
        const int result = build_decode_table(c.lengths.data(), unsigned(c.lengths.size()), unsigned(c.lengths.size()),
                                              nullptr, nullptr, root, width, hook.memory);
        EXPECT_EQ(result, c.result);
        if (result < TABLE_OVERSUBSCRIBED) {
            EXPECT_EQ(width, c.width);
        }
        if (result >= TABLE_OVERSUBSCRIBED || c.tables == 0) {
            EXPECT_EQ(root, nullptr);
        }
        EXPECT_EQ(chain_length(root), c.tables);
        EXPECT_EQ(allocation_count, c.tables);
        if (root != nullptr) check_code(c.lengths, unsigned(c.lengths.size()), nullptr, nullptr, root, width);
        EXPECT_EQ(release_decode_table(root, hook.memory), 0);
        // The fast tables give the same verdict.
        std::vector<FastEntry> fast(fast_table_capacity(6, unsigned(c.lengths.size())));
        bool empty = false;
        EXPECT_EQ(build_fast_table(c.lengths.data(), unsigned(c.lengths.size()), unsigned(c.lengths.size()), nullptr,
                                   nullptr, 6, fast.data(), empty),
                  c.result);
        EXPECT_EQ(empty, c.tables == 0 && c.result == TABLE_COMPLETE);
        if (c.result == TABLE_COMPLETE && !empty)
            check_fast_code(c.lengths, unsigned(c.lengths.size()), nullptr, nullptr, fast.data(), 6);
    }
}

TEST(DecodeTable, FixedLiteralCodeHas128SlotRootAnd104SubTables) {
    AllocatorHook hook;
    const auto lengths = fixed_literal_lengths();
    DecodeEntry* root = nullptr;
    unsigned width = 7;
    ASSERT_EQ(build_decode_table(lengths.data(), 288, 257, LENGTH_BASE, LENGTH_EXTRA, root, width, hook.memory), TABLE_COMPLETE);
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(chain_length(root), 105);
    int one_bit = 0, two_bit = 0, direct = 0;
    for (unsigned i = 0; i < 128; i++) {
        if (root[i].tag == 17) one_bit++;
        else if (root[i].tag == 18) two_bit++;
        else direct++;
    }
    EXPECT_EQ(one_bit, 76);
    EXPECT_EQ(two_bit, 28);
    EXPECT_EQ(direct, 24);
    check_code(lengths, 257, LENGTH_BASE, LENGTH_EXTRA, root, width);
    // 286 and 287 carry the invalid extra-bit count.
    const auto codes = canonical_codes(lengths);
    for (unsigned s : {286u, 287u}) {
        unsigned used;
        EXPECT_EQ(look_up(root, width, reversed(codes[s], 8), used)->tag, TAG_INVALID);
    }
    release_decode_table(root, hook.memory);
}

TEST(DecodeTable, FixedDistanceCodeIsIncomplete) {
    AllocatorHook hook;
    const std::vector<unsigned> lengths(30, 5);
    DecodeEntry* root = nullptr;
    unsigned width = 5;
    ASSERT_EQ(build_decode_table(lengths.data(), 30, 0, DISTANCE_BASE, DISTANCE_EXTRA, root, width, hook.memory),
              TABLE_INCOMPLETE);
    EXPECT_EQ(width, 5u);
    EXPECT_EQ(chain_length(root), 1);
    check_code(lengths, 0, DISTANCE_BASE, DISTANCE_EXTRA, root, width);
    EXPECT_EQ(root[reversed(30, 5)].tag, TAG_INVALID);
    EXPECT_EQ(root[reversed(31, 5)].tag, TAG_INVALID);
    release_decode_table(root, hook.memory);
}

// Random code lengths for the given round: distance codes every third round,
// literal/length codes otherwise; a longest length of 15 or 9; every fourth
// round incomplete.
std::vector<unsigned> random_code(std::mt19937& random, int round) {
    const unsigned symbols = round % 3 == 0 ? 30 : 286;
    const unsigned max_len = round % 2 == 0 ? 15 : 9;
    // Split random leaves of a code tree until enough leaves exist.
    std::vector<unsigned> leaves = {1, 1};
    const unsigned wanted = 2 + random() % (symbols - 1);
    while (leaves.size() < wanted) {
        const size_t at = random() % leaves.size();
        if (leaves[at] >= max_len) {
            if (std::all_of(leaves.begin(), leaves.end(), [&](unsigned l) { return l >= max_len; })) break;
            continue;
        }
        leaves[at]++;
        leaves.push_back(leaves[at]);
    }
    if (round % 4 == 1 && leaves.size() > 2) leaves.resize(leaves.size() - 1 - random() % (leaves.size() / 2));
    std::vector<unsigned> lengths(symbols, 0);
    std::vector<unsigned> order(symbols);
    for (unsigned s = 0; s < symbols; s++) order[s] = s;
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i = 0; i < leaves.size(); i++) lengths[order[i]] = leaves[i];
    return lengths;
}

// Random complete and incomplete codes over the decoder's root widths.
TEST(DecodeTable, RandomCodesDecodeEverySymbol) {
    AllocatorHook hook;
    std::mt19937 random(12345);
    for (int round = 0; round < 300; round++) {
        const std::vector<unsigned> lengths = random_code(random, round);
        const unsigned symbols = unsigned(lengths.size());
        const bool literal = symbols == 286;
        const uint16_t* base = literal ? LENGTH_BASE : DISTANCE_BASE;
        const uint16_t* extra = literal ? LENGTH_EXTRA : DISTANCE_EXTRA;
        const unsigned simple = literal ? 257 : 0;
        DecodeEntry* root = nullptr;
        unsigned width = literal ? LITERAL_ROOT_BITS : DISTANCE_ROOT_BITS;
        const int result = build_decode_table(lengths.data(), symbols, simple, base, extra, root, width, hook.memory);
        ASSERT_LE(result, TABLE_INCOMPLETE) << "round " << round;
        check_code(lengths, simple, base, extra, root, width);
        release_decode_table(root, hook.memory);
        if (HasFatalFailure()) return;
    }
}

// The fast tables of random codes, through the fast loop's roots and others:
// the verdict of build_decode_table, and for complete codes every symbol.
TEST(DecodeTable, FastTablesDecodeEverySymbol) {
    std::mt19937 random(54321);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        const std::vector<unsigned> lengths = random_code(random, round);
        const unsigned symbols = unsigned(lengths.size());
        const bool literal = symbols == 286;
        const uint16_t* base = literal ? LENGTH_BASE : DISTANCE_BASE;
        const uint16_t* extra = literal ? LENGTH_EXTRA : DISTANCE_EXTRA;
        const unsigned simple = literal ? 257 : 0;
        AllocatorHook hook;
        DecodeEntry* root = nullptr;
        unsigned width = 9;
        const int expected = build_decode_table(lengths.data(), symbols, simple, base, extra, root, width, hook.memory);
        release_decode_table(root, hook.memory);
        for (unsigned root_bits : {literal ? FAST_LITERAL_BITS : FAST_DISTANCE_BITS, 11u, 5u}) {
            std::vector<FastEntry> table(fast_table_capacity(root_bits, symbols));
            bool empty = true;
            ASSERT_EQ(build_fast_table(lengths.data(), symbols, simple, base, extra, root_bits, table.data(), empty),
                      expected);
            ASSERT_FALSE(empty);
            if (expected == TABLE_COMPLETE) check_fast_code(lengths, simple, base, extra, table.data(), root_bits);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DecodeTable, FailedAllocationReleasesEverything) {
    const auto lengths = fixed_literal_lengths();
    for (int fail : {1, 2, 3, 60, 105}) {
        SCOPED_TRACE(fail);
        AllocatorHook hook(fail);
        DecodeEntry* root = nullptr;
        unsigned width = 7;
        EXPECT_EQ(build_decode_table(lengths.data(), 288, 257, LENGTH_BASE, LENGTH_EXTRA, root, width, hook.memory),
                  TABLE_NO_MEMORY);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(allocation_count, fail);
        EXPECT_EQ(live_tables, 0);
    }
}

// ---------------------------------------------------------------------------
// Stream helpers

const std::vector<unsigned> FIXED_LITERAL_LENGTHS = fixed_literal_lengths();
const std::vector<uint32_t> FIXED_LITERAL_CODES = canonical_codes(FIXED_LITERAL_LENGTHS);

void fixed_symbol(BitStream& s, unsigned symbol) {
    s.code(FIXED_LITERAL_CODES[symbol], FIXED_LITERAL_LENGTHS[symbol]);
}

// A length and distance pair, coded with the given code writers.
template <typename LiteralWriter, typename DistanceWriter>
void put_match(BitStream& s, unsigned length, unsigned distance, LiteralWriter literal_code,
               DistanceWriter distance_code) {
    unsigned i = 28;
    while (LENGTH_BASE[i] > length) i--;
    literal_code(257 + i);
    s.bits(length - LENGTH_BASE[i], LENGTH_EXTRA[i]);
    unsigned d = 29;
    while (DISTANCE_BASE[d] > distance) d--;
    distance_code(d);
    s.bits(distance - DISTANCE_BASE[d], DISTANCE_EXTRA[d]);
}

void fixed_match(BitStream& s, unsigned length, unsigned distance) {
    put_match(
        s, length, distance, [&](unsigned sym) { fixed_symbol(s, sym); }, [&](unsigned d) { s.code(d, 5); });
}

void fixed_text(BitStream& s, const std::string& text) {
    for (unsigned char c : text) fixed_symbol(s, c);
}

void stored_block(BitStream& s, bool last, const Bytes& data, unsigned nlen_flip = 0) {
    s.bits(last, 1).bits(0, 2).align();
    s.bits(unsigned(data.size()), 16).bits((~unsigned(data.size()) ^ nlen_flip) & 0xFFFF, 16).append(data);
}

// A code-length code fit for any sequence: 0..12 take 4 bits, 13..18 take 5.
const std::vector<unsigned> GENERAL_LENGTH_CODE = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

struct LengthItem {
    unsigned symbol;
    unsigned extra = 0;
};

// A dynamic block header with the given code-length code (by symbol) and
// code-length items.
void dynamic_header_items(BitStream& s, bool last, unsigned literal_count, unsigned distance_count,
                          const std::vector<unsigned>& length_code, const std::vector<LengthItem>& items,
                          unsigned length_code_count = 19) {
    s.bits(last, 1).bits(2, 2).bits(literal_count - 257, 5).bits(distance_count - 1, 5).bits(length_code_count - 4, 4);
    for (unsigned i = 0; i < length_code_count; i++) s.bits(length_code[CODE_LENGTH_ORDER[i]], 3);
    const auto codes = canonical_codes(length_code);
    for (const auto& item : items) {
        s.code(codes[item.symbol], length_code[item.symbol]);
        if (item.symbol == 16) s.bits(item.extra, 2);
        if (item.symbol == 17) s.bits(item.extra, 3);
        if (item.symbol == 18) s.bits(item.extra, 7);
    }
}

// A dynamic block header sending every length as itself.
void dynamic_header(BitStream& s, bool last, const std::vector<unsigned>& literal,
                    const std::vector<unsigned>& distance) {
    std::vector<LengthItem> items;
    for (unsigned len : literal) items.push_back({len});
    for (unsigned len : distance) items.push_back({len});
    dynamic_header_items(s, last, unsigned(literal.size()), unsigned(distance.size()), GENERAL_LENGTH_CODE, items);
}

// Literal/length lengths for 258 symbols: the listed ones set, others unused.
std::vector<unsigned> literal_lengths(std::initializer_list<std::pair<unsigned, unsigned>> set, size_t count = 258) {
    std::vector<unsigned> lengths(count, 0);
    for (auto [symbol, len] : set) lengths[symbol] = len;
    return lengths;
}

struct Outcome {
    int result = -1;
    bool ended = false;  // an Error ended the stream
    ErrorKind kind{};
    Bytes output;
    Notes notes;
    uint32_t crc = 0;    // of the output, as the window took it
    uint64_t count = 0;  // bytes the window drained
    Bytes after;  // bytes read through the cursor after the stream
    unsigned position = 0;  // the cursor's position once the stream has ended
};

// Decodes the stream from memory (in pieces of the given size when above 0),
// then reads trailer bytes through the same cursor.
Outcome inflate(const Bytes& stream, size_t trailer = 0, size_t piece = 0, const TableMemory* memory = nullptr) {
    Outcome o;
    PieceSource source(stream, piece);
    InputCursor input(source);
    OutputWindow window;
    BytesSink sink;
    window.start(sink);
    Inflater inflater(input, window);
    if (memory != nullptr) inflater.memory = *memory;
    try {
        o.result = inflater.decode_stream(&o.notes);
        o.position = input.position;
        if (o.result == INFLATE_OK)
            for (size_t i = 0; i < trailer; i++) o.after.push_back(uint8_t(input.next_byte()));
    } catch (const Error& error) {
        o.ended = true;
        o.kind = error.kind();
    }
    o.output = sink.data;
    o.crc = window.crc;
    o.count = window.count;
    return o;
}

Bytes repeated(uint8_t byte, size_t count) { return Bytes(count, byte); }

// ---------------------------------------------------------------------------
// Streams

struct StreamCase {
    std::string name;
    Bytes stream;
    int result;
    Bytes output;
    std::vector<NoteKind> notes;
};

std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    auto add = [&](std::string name, const BitStream& s, int result, Bytes output = {},
                   std::vector<NoteKind> notes = {}) {
        cases.push_back({std::move(name), s.bytes(), result, std::move(output), std::move(notes)});
    };
    {
        BitStream s;
        stored_block(s, true, {});
        add("stored LEN 0", s, INFLATE_OK);
    }
    {
        BitStream s;
        stored_block(s, true, bytes_of("hello"));
        add("stored five bytes", s, INFLATE_OK, bytes_of("hello"));
    }
    {
        BitStream s;
        stored_block(s, true, bytes_of("hello"), 1);
        add("stored with a bad NLEN", s, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        s.bits(1, 1).bits(3, 2);
        add("block type 3", s, INFLATE_MALFORMED);
    }
    {
        BitStream s;
        s.bits(0, 1).bits(1, 2);
        fixed_text(s, "ab");
        fixed_symbol(s, 256);
        stored_block(s, false, bytes_of("cd"));
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "e");
        fixed_match(s, 4, 5);
        fixed_symbol(s, 256);
        add("fixed, stored and fixed blocks", s, INFLATE_OK, bytes_of("abcdeabcd"));
    }
    for (unsigned symbol : {286u, 287u}) {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "a");
        fixed_symbol(s, symbol);
        s.bits(0, 5);
        fixed_symbol(s, 256);
        add("fixed literal/length symbol " + std::to_string(symbol), s, INFLATE_BAD_DATA);
    }
    for (unsigned symbol : {30u, 31u}) {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "a");
        fixed_symbol(s, 257);
        s.code(symbol, 5);
        fixed_symbol(s, 256);
        add("fixed distance symbol " + std::to_string(symbol), s, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "x");
        fixed_match(s, 258, 1);
        fixed_symbol(s, 256);
        add("length 258 at distance 1", s, INFLATE_OK, repeated('x', 259));
    }
    {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "ab");
        fixed_match(s, 3, 2);
        fixed_symbol(s, 256);
        add("distance back to the first byte", s, INFLATE_OK, bytes_of("ababa"));
    }
    {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_text(s, "ab");
        fixed_match(s, 3, 3);
        fixed_symbol(s, 256);
        add("distance before the first byte", s, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        fixed_match(s, 3, 1);
        fixed_symbol(s, 256);
        add("match before any byte", s, INFLATE_BAD_DATA);
    }
    {
        // a, b, end and length 3 in two bits each; one 1-bit distance code.
        const auto lit = literal_lengths({{'a', 2}, {'b', 2}, {256, 2}, {257, 2}});
        const auto codes = canonical_codes(lit);
        BitStream s;
        dynamic_header(s, true, lit, {1});
        s.code(codes['a'], 2).code(codes['b'], 2).code(codes[257], 2).code(0, 1).code(codes[256], 2);
        add("dynamic block with a single 1-bit distance code", s, INFLATE_OK, bytes_of("abbbb"));
    }
    for (auto [hlit, hdist] : {std::pair{30u, 0u}, {31u, 0u}, {0u, 30u}, {0u, 31u}}) {
        BitStream s;
        s.bits(1, 1).bits(2, 2).bits(hlit, 5).bits(hdist, 5).bits(0, 4);
        add("HLIT " + std::to_string(hlit) + " HDIST " + std::to_string(hdist), s, INFLATE_BAD_DATA);
    }
    {
        // The end code under a 9-bit root leaves 8 to 15 bits fetched; behind the
        // next block header a whole byte of them may hold the start of LEN.
        const auto lit = literal_lengths(
            {{256, 1}, {'a', 2}, {'b', 3}, {'c', 4}, {'d', 5}, {'e', 6}, {'f', 7}, {'g', 8}, {'h', 9}, {'i', 9}});
        const auto codes = canonical_codes(lit);
        for (unsigned count = 0; count < 8; count++) {
            BitStream s;
            dynamic_header(s, false, lit, {1});
            for (unsigned i = 0; i < count; i++) s.code(codes['a'], 2);
            s.code(codes[256], 1);
            stored_block(s, true, bytes_of("xyz"));
            Bytes expected(count, 'a');
            for (char c : std::string("xyz")) expected.push_back(uint8_t(c));
            add("stored block after a 9-bit root, " + std::to_string(count) + " literals", s, INFLATE_OK, expected);
        }
    }
    {
        BitStream s;
        dynamic_header_items(s, true, 257, 1, GENERAL_LENGTH_CODE, {{18, 127}, {18, 127}});
        add("a run of lengths past the end", s, INFLATE_BAD_DATA);
    }
    {
        // 16 first repeats 0; a zero run covers symbol 257 and two distance codes.
        BitStream s;
        dynamic_header_items(s, true, 258, 3, GENERAL_LENGTH_CODE,
                             {{16, 0}, {18, 94 - 11}, {1}, {18, 138 - 11}, {18, 20 - 11}, {1}, {17, 0}, {1}});
        s.code(0, 1).code(1, 1).bits(0, 5);
        add("runs from the first length and across into the distance lengths", s, INFLATE_OK, bytes_of("a"));
    }
    {
        std::vector<unsigned> one_code(19, 0);
        one_code[8] = 1;
        BitStream s;
        dynamic_header_items(s, true, 257, 1, one_code, {{8}, {8}});
        s.bits(1, 1);
        add("the free pattern of a one-code code-length code", s, INFLATE_BAD_DATA);
    }
    {
        std::vector<unsigned> incomplete(19, 0);
        for (unsigned i = 0; i <= 12; i++) incomplete[i] = 4;
        BitStream s;
        dynamic_header_items(s, true, 257, 1, incomplete, {});
        s.bits(0, 16);
        add("incomplete code-length code", s, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        dynamic_header_items(s, true, 257, 1, std::vector<unsigned>(19, 0), {}, 4);
        s.bits(0, 16);
        add("empty code-length code", s, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        dynamic_header_items(s, true, 257, 1, std::vector<unsigned>(19, 1), {});
        s.bits(0, 16);
        add("over-subscribed code-length code", s, INFLATE_MALFORMED);
    }
    {
        BitStream s;
        dynamic_header(s, true, literal_lengths({{'a', 2}, {256, 2}}), {1});
        s.bits(0, 16);
        add("incomplete literal/length code", s, INFLATE_BAD_DATA, {}, {NoteKind::incomplete_literal_code});
    }
    {
        BitStream s;
        dynamic_header(s, true, literal_lengths({{'a', 1}, {256, 1}}), {2, 2});
        s.bits(0, 16);
        add("incomplete distance code", s, INFLATE_BAD_DATA, {}, {NoteKind::incomplete_distance_code});
    }
    {
        BitStream s;
        dynamic_header(s, true, literal_lengths({{'a', 1}, {'b', 1}, {256, 1}}), {1});
        s.bits(0, 16);
        add("over-subscribed literal/length code", s, INFLATE_MALFORMED);
    }
    {
        BitStream s;
        dynamic_header(s, true, literal_lengths({{'a', 1}, {256, 1}}), {1, 2, 2, 2});
        s.bits(0, 16);
        add("over-subscribed distance code", s, INFLATE_MALFORMED);
    }
    {
        const auto lit = literal_lengths({{'a', 2}, {'b', 2}, {256, 2}, {257, 2}});
        const auto codes = canonical_codes(lit);
        BitStream s;
        dynamic_header(s, true, lit, {0});
        s.code(codes['a'], 2).code(codes['b'], 2).code(codes[256], 2);
        add("empty distance code with literals only", s, INFLATE_OK, bytes_of("ab"));
        BitStream t;
        dynamic_header(t, true, lit, {0});
        t.code(codes['a'], 2).code(codes[257], 2).bits(0, 8).code(codes[256], 2);
        add("empty distance code and a length", t, INFLATE_BAD_DATA);
    }
    {
        BitStream s;
        dynamic_header(s, true, std::vector<unsigned>(257, 0), {1});
        s.bits(0, 16);
        add("empty literal/length code", s, INFLATE_BAD_DATA);
    }
    return cases;
}

TEST(BlockDecoder, HandMadeStreams) {
    for (const auto& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = inflate(c.stream);
        EXPECT_FALSE(o.ended);
        EXPECT_EQ(o.result, c.result);
        std::vector<NoteKind> noted;
        for (const Note& note : o.notes) noted.push_back(note.kind);
        EXPECT_EQ(noted, c.notes);
        if (c.result == INFLATE_OK) {
            EXPECT_EQ(o.output, c.output);
            EXPECT_EQ(o.count, c.output.size());
            EXPECT_EQ(o.crc, reference_crc(c.output));
        }
    }
}

TEST(BlockDecoder, InputEndingInsideTheStreamEndsTheRun) {
    BitStream s;
    s.bits(1, 1).bits(1, 2);
    fixed_text(s, "abc");
    const Outcome o = inflate(s.bytes());
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.kind, ErrorKind::unexpected_end);
}

// Reference for the copies: plain appends from the history.
void reference_match(Bytes& out, unsigned length, unsigned distance) {
    for (unsigned i = 0; i < length; i++) out.push_back(out[out.size() - distance]);
}

TEST(BlockDecoder, MatchesAcrossTheWindowEnd) {
    std::mt19937 random(7);
    Bytes plain(32760);
    for (auto& b : plain) b = uint8_t(random());
    BitStream s;
    stored_block(s, false, plain);
    s.bits(0, 1).bits(1, 2);
    fixed_match(s, 258, 1);  // crosses position 32768
    reference_match(plain, 258, 1);
    fixed_symbol(s, 256);
    s.bits(1, 1).bits(1, 2);
    const std::vector<std::pair<unsigned, unsigned>> matches = {
        {200, 32768}, {258, 30000}, {258, 32700}, {100, 150}, {258, 32768}, {3, 7}};
    for (auto [length, distance] : matches) {
        fixed_match(s, length, distance);
        reference_match(plain, length, distance);
    }
    fixed_symbol(s, 256);
    for (size_t piece : {size_t(0), size_t(4096)}) {
        SCOPED_TRACE(piece);
        const Outcome o = inflate(s.bytes(), 0, piece);
        EXPECT_EQ(o.result, INFLATE_OK);
        EXPECT_EQ(o.output, plain);
    }
}

// The bytes after the stream are read from the right place wherever the stream
// ends in its last byte, and when the look-ahead byte is the first of a refill.
TEST(BlockDecoder, TrailerFollowsTheStream) {
    const Bytes trailer = {0xC1, 0xC2, 0xC3, 0xC4};
    // A 9-bit root over a 1-bit end code: the lookup of the end code fetches at
    // least 9 bits, so a whole byte beyond the stream is always fetched.
    const auto lit = literal_lengths(
        {{256, 1}, {'a', 2}, {'b', 3}, {'c', 4}, {'d', 5}, {'e', 6}, {'f', 7}, {'g', 8}, {'h', 9}, {'i', 9}});
    const auto codes = canonical_codes(lit);
    for (unsigned count = 0; count < 8; count++) {
        SCOPED_TRACE(count);
        BitStream s;
        dynamic_header(s, true, lit, {1});
        Bytes expected;
        for (unsigned i = 0; i < count; i++) {
            s.code(codes['a' + i % 2], lit['a' + i % 2]);
            expected.push_back(uint8_t('a' + i % 2));
        }
        s.code(codes[256], 1).align().append(trailer);
        const Outcome o = inflate(s.bytes(), trailer.size());
        EXPECT_EQ(o.result, INFLATE_OK);
        EXPECT_EQ(o.output, expected);
        EXPECT_EQ(o.after, trailer);
    }
    for (unsigned extra = 0; extra < 12; extra++) {
        SCOPED_TRACE(extra);
        BitStream s;
        const Bytes stored(32768 - 5 - 8 + extra, 's');
        stored_block(s, false, stored);
        dynamic_header(s, true, lit, {1});
        s.code(codes['a'], 2).code(codes[256], 1).align().append(trailer);
        const Outcome o = inflate(s.bytes(), trailer.size(), extra % 2 ? 1000 : 0);
        EXPECT_EQ(o.result, INFLATE_OK);
        EXPECT_EQ(o.output.size(), stored.size() + 1);
        EXPECT_EQ(o.after, trailer);
    }
    // The same endings behind a stored block sized so that the stream's end moves
    // across the first refill of input_buffer: a byte fetched ahead may be the
    // first byte of the refilled buffer, and the give-back leaves position 0.
    bool back_to_the_start = false;
    for (unsigned count = 0; count < 8; count++) {
        BitStream tail;
        dynamic_header(tail, true, lit, {1});
        for (unsigned i = 0; i < count; i++) tail.code(codes['a' + i % 2], lit['a' + i % 2]);
        tail.code(codes[256], 1).align();
        for (int shift = -2; shift <= 2; shift++) {
            SCOPED_TRACE(testing::Message() << "count " << count << " shift " << shift);
            BitStream s;
            stored_block(s, false, Bytes(size_t(int(INPUT_BUFFER_SIZE - 5 - tail.bytes().size()) + shift), 't'));
            s.append(tail.bytes()).append(trailer);
            const Outcome o = inflate(s.bytes(), trailer.size());
            EXPECT_EQ(o.result, INFLATE_OK);
            EXPECT_EQ(o.output.size(), s.bytes().size() - tail.bytes().size() - trailer.size() - 5 + count);
            EXPECT_EQ(o.after, trailer);
            if (o.position == 0) back_to_the_start = true;
        }
    }
    EXPECT_TRUE(back_to_the_start);
}

// One window and inflater for two streams in turn, as for the members of a file.
TEST(BlockDecoder, NoDistanceReachesIntoAnEarlierStream) {
    BitStream first;
    stored_block(first, true, bytes_of("earlier file"));
    BitStream second;
    second.bits(1, 1).bits(1, 2);
    fixed_match(second, 5, 5);
    fixed_symbol(second, 256);
    PieceSource source(first.bytes() + second.bytes());
    InputCursor input(source);
    OutputWindow window;
    BytesSink sink;
    Inflater inflater(input, window);
    window.start(sink);
    ASSERT_EQ(inflater.decode_stream(), INFLATE_OK);
    ASSERT_EQ(sink.data, bytes_of("earlier file"));
    window.start(sink);
    EXPECT_EQ(inflater.decode_stream(), INFLATE_BAD_DATA);
    EXPECT_EQ(sink.data, bytes_of("earlier file"));
}

TEST(BlockDecoder, TableAllocationFailureIsOutOfMemory) {
    BitStream fixed;
    fixed.bits(1, 1).bits(1, 2);
    fixed_symbol(fixed, 256);
    const auto lit = literal_lengths({{'a', 1}, {256, 1}});
    BitStream dynamic;
    dynamic_header(dynamic, true, lit, {1});
    dynamic.code(0, 1).code(1, 1);
    for (int fail : {1, 2, 3}) {
        SCOPED_TRACE(fail);
        AllocatorHook hook(fail);
        EXPECT_EQ(inflate(dynamic.bytes(), 0, 0, &hook.memory).result, INFLATE_NO_MEMORY);
    }
    // The fixed codes' tables are made when the program is compiled: a fixed
    // block allocates nothing.
    AllocatorHook hook(1);
    EXPECT_EQ(inflate(fixed.bytes(), 0, 0, &hook.memory).result, INFLATE_OK);
    EXPECT_EQ(allocation_count, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the fast loop hands over to the careful one: near the window's end,
// near the input's end, and short distances at every alignment of the window.

namespace {

struct EdgeCase {
    std::string name;
    Bytes stream;
    Bytes output;
    size_t trailer;  // bytes after the stream, read back through the cursor
    bool ends_early = false;  // the input ends before the careful loop has the bits it asks for
};

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(random());
    return out;
}

std::vector<EdgeCase> edge_cases() {
    std::vector<EdgeCase> cases;
    // Distances 1 to 8 behind every alignment of the position, for lengths
    // below, at and above a word; with input to spare (fast) and without.
    for (unsigned distance = 1; distance <= 8; distance++)
        for (unsigned align = 0; align < 8; align++)
            for (unsigned length : {3u, 7u, 8u, 9u, 16u, 17u, 258u})
                for (size_t trailer : {size_t(0), size_t(16)}) {
                    Bytes plain = random_bytes(align + distance, distance * 64 + align);
                    BitStream s;
                    s.bits(1, 1).bits(1, 2);
                    for (uint8_t b : plain) fixed_symbol(s, b);
                    fixed_match(s, length, distance);
                    reference_match(plain, length, distance);
                    fixed_text(s, "z");
                    plain.push_back('z');
                    fixed_symbol(s, 256);
                    cases.push_back({"distance " + std::to_string(distance) + " align " + std::to_string(align) +
                                         " length " + std::to_string(length) + " trailer " + std::to_string(trailer),
                                     s.bytes(), plain, trailer});
                }
    // Matches ending exactly at the window's end, after one stored block; then
    // matches whose source runs over the end of the window or lies a whole
    // window back.
    for (unsigned length : {3u, 8u, 100u, 257u, 258u})
        for (unsigned distance : {1u, 7u, 8u, 300u})
            for (unsigned before : {0u, 1u, 5u}) {
                Bytes plain = random_bytes(WINDOW_SIZE - length - before, length + distance + before);
                BitStream s;
                stored_block(s, false, plain);
                s.bits(1, 1).bits(1, 2);
                for (unsigned i = 0; i < before; i++) {
                    fixed_symbol(s, 'a' + i);
                    plain.push_back(uint8_t('a' + i));
                }
                fixed_match(s, length, distance);
                reference_match(plain, length, distance);
                EXPECT_EQ(plain.size(), WINDOW_SIZE);
                for (auto [l, d] : std::vector<std::pair<unsigned, unsigned>>{
                         {258, 200}, {258, 32768}, {10, 32768}, {258, 32700}, {40, 20}, {258, 1000}}) {
                    fixed_match(s, l, d);
                    reference_match(plain, l, d);
                }
                fixed_symbol(s, 256);
                cases.push_back({"window end, length " + std::to_string(length) + " distance " +
                                     std::to_string(distance) + " before " + std::to_string(before),
                                 s.bytes(), plain, 8});
            }
    // A dynamic block ending within the last word of input, with the code whose
    // root asks for 9 bits for a 1-bit end code, and matches through a
    // two-level distance code: its careful tables are made at the input's end.
    {
        const auto lit = literal_lengths({{256, 1}, {'a', 2}, {'b', 3}, {'c', 4}, {'d', 5}, {'e', 6}, {'f', 7},
                                          {'g', 8}, {257, 9}, {'h', 10}, {'i', 11}, {'j', 12}, {'k', 12}});
        const auto literal_codes = canonical_codes(lit);
        std::vector<unsigned> distance_lengths(30, 0);
        for (unsigned d = 0; d < 15; d++) distance_lengths[d] = d + 1;
        distance_lengths[15] = 15;
        const auto distance_codes = canonical_codes(distance_lengths);
        for (unsigned count = 0; count < 12; count++) {
            BitStream s;
            dynamic_header(s, true, lit, distance_lengths);
            Bytes plain;
            for (unsigned i = 0; i < 40 + count; i++) {
                const unsigned symbol = "abcdefghijk"[i % 11];
                s.code(literal_codes[symbol], lit[symbol]);
                plain.push_back(uint8_t(symbol));
                if (i % 5 == 4) {
                    // Length 3 at distance 1, 3 or 5 (codes 0, 2 and 4: 1, 3 and 5 bits).
                    const unsigned d = (i / 5) % 3 * 2;
                    s.code(literal_codes[257], lit[257]).code(distance_codes[d], distance_lengths[d]);
                    s.bits(0, DISTANCE_EXTRA[d]);
                    reference_match(plain, 3, DISTANCE_BASE[d]);
                }
            }
            // The end code's lookup asks for the root's 9 bits, as it always
            // has: without a trailer the input may end before them.
            const size_t end_code_at = s.bit_length();
            s.code(literal_codes[256], 1);
            for (size_t trailer : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9)})
                cases.push_back({"dynamic block, " + std::to_string(count) + " more literals, trailer " +
                                     std::to_string(trailer),
                                 s.bytes(), plain, trailer,
                                 (s.bytes().size() + trailer) * 8 - end_code_at < 9});
        }
    }
    // The input ending within the last word: every trailer length from none to
    // past a word, behind a stream of literals and matches.
    {
        Bytes plain = random_bytes(40, 99);
        BitStream s;
        s.bits(1, 1).bits(1, 2);
        for (uint8_t b : plain) fixed_symbol(s, b);
        for (unsigned k = 0; k < 20; k++) {
            fixed_match(s, 3 + k, 1 + k);
            reference_match(plain, 3 + k, 1 + k);
            fixed_symbol(s, 'q');
            plain.push_back('q');
        }
        fixed_symbol(s, 256);
        for (size_t trailer = 0; trailer <= 9; trailer++)
            cases.push_back({"trailer " + std::to_string(trailer), s.bytes(), plain, trailer});
    }
    return cases;
}

}  // namespace

TEST(BlockDecoder, FastAndCarefulBoundary) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        Bytes input = c.stream;
        Bytes trailer;
        for (size_t i = 0; i < c.trailer; i++) trailer.push_back(uint8_t(0xA0 + i));
        input.insert(input.end(), trailer.begin(), trailer.end());
        for (size_t piece : {size_t(0), size_t(3), size_t(5000)}) {
            const Outcome o = inflate(input, trailer.size(), piece);
            if (c.ends_early) {
                ASSERT_TRUE(o.ended) << piece;
                ASSERT_EQ(o.kind, ErrorKind::unexpected_end);
                continue;
            }
            ASSERT_FALSE(o.ended) << piece;
            ASSERT_EQ(o.result, INFLATE_OK) << piece;
            ASSERT_TRUE(o.output == c.output) << piece;
            ASSERT_EQ(o.crc, reference_crc(c.output));
            ASSERT_EQ(o.after, trailer) << piece;
        }
    }
}

// A stream cut short anywhere in its last bytes is an unexpected end, whether
// the fast loop or the careful one meets the end.
TEST(BlockDecoder, StreamCutWithinTheLastBytes) {
    Bytes plain = random_bytes(3000, 5);
    BitStream s;
    s.bits(1, 1).bits(1, 2);
    for (uint8_t b : plain) fixed_symbol(s, b);
    for (unsigned k = 0; k < 30; k++) fixed_match(s, 258, 1 + k * 50);
    fixed_symbol(s, 256);
    const Bytes whole = s.bytes();
    for (size_t cut = 1; cut <= 24; cut++) {
        SCOPED_TRACE(cut);
        const Outcome o = inflate(Bytes(whole.begin(), whole.end() - long(cut)));
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.kind, ErrorKind::unexpected_end);
    }
}

// Damage met right after literals have filled the first half: that half is
// delivered before the damaged symbol is read, by either loop, wherever the
// half's end falls among the literals before the damage.
TEST(BlockDecoder, DamageRightAfterTheFirstHalfFindsItDelivered) {
    struct Damage {
        const char* name;
        void (*put)(BitStream&);
        int result;
    };
    const Damage damages[] = {
        {"a symbol that never occurs", [](BitStream& s) { fixed_symbol(s, 286); }, INFLATE_BAD_DATA},
        {"a block of type 3 next",
         [](BitStream& s) {
             fixed_symbol(s, 256);
             s.bits(1, 1).bits(3, 2);
         },
         INFLATE_MALFORMED},
    };
    const std::string text = "abcdef";
    for (const Damage& damage : damages)
        for (unsigned count = 1; count <= text.size(); count++)
            for (unsigned before = 1; before <= count; before++) {
                SCOPED_TRACE(std::string(damage.name) + ", " + std::to_string(count) + " literals, " +
                             std::to_string(before) + " of them in the first half");
                Bytes plain = random_bytes(WINDOW_SIZE - before, count * 8 + before);
                BitStream s;
                stored_block(s, false, plain);
                s.bits(0, 1).bits(1, 2);
                fixed_text(s, text.substr(0, count));
                damage.put(s);
                // Input to spare, so the fast loop reads the literals.
                Bytes stream = s.bytes();
                stream.resize(stream.size() + 64, 0);
                plain.insert(plain.end(), text.begin(), text.begin() + before);
                for (bool fast : {false, true}) {
                    PieceSource source(stream, 0);
                    InputCursor input(source);
                    OutputWindow window;
                    BytesSink sink;
                    window.start(sink);
                    Inflater inflater(input, window);
                    inflater.fast_loop = fast;
                    EXPECT_EQ(inflater.decode_stream(), damage.result) << fast;
                    EXPECT_TRUE(sink.data == plain) << fast << ": " << sink.data.size() << " bytes";
                }
            }
}

// The tables made at compile time for the fixed codes decode every bit
// pattern as the tables build_decode_table makes for them.
TEST(DecodeTable, FixedTablesMadeAtCompileTimeMatchTheBuilder) {
    AllocatorHook hook;
    const auto lengths = fixed_literal_lengths();
    DecodeEntry* root = nullptr;
    unsigned width = 7;
    ASSERT_EQ(build_decode_table(lengths.data(), 288, 257, LENGTH_BASE, LENGTH_EXTRA, root, width, hook.memory),
              TABLE_COMPLETE);
    ASSERT_EQ(width, FixedTables::CAREFUL_ROOT_BITS);
    std::vector<FlatEntry> flat;
    flatten_decode_table(root, width, flat);
    // Follows a pattern through a flat table: the final slot and the bits used.
    auto walk = [](const FlatEntry* table, unsigned root_bits, uint32_t pattern, unsigned& used) {
        FlatEntry entry = table[pattern & LOW_BIT_MASK[root_bits]];
        used = 0;
        while (entry_tag(entry) > TAG_LITERAL && entry_tag(entry) != TAG_INVALID) {
            used += entry_used(entry);
            const unsigned n = entry_tag(entry) - TAG_LINK_BASE;
            entry = table[entry_value(entry) + ((pattern >> used) & LOW_BIT_MASK[n])];
        }
        used += entry_used(entry);
        return entry;
    };
    for (uint32_t pattern = 0; pattern < 512; pattern++) {
        SCOPED_TRACE(pattern);
        unsigned used_built = 0, used_careful = 0;
        const FlatEntry built = walk(flat.data(), 7, pattern, used_built);
        const FlatEntry careful = walk(FIXED_TABLES.careful_literal, 7, pattern, used_careful);
        ASSERT_EQ(careful, built);
        ASSERT_EQ(used_careful, used_built);
        // The fast table has no sub-tables: its slots for the pattern, whatever
        // the bit above, give the symbol and its code's bits with the extra bits.
        for (uint32_t above = pattern; above < (1u << FAST_LITERAL_BITS); above += 512) {
            const FastEntry fast = FIXED_TABLES.fast_literal[above];
            const FastSymbol decoded = fast_symbol(fast);
            ASSERT_EQ(decoded.tag, entry_tag(built));
            ASSERT_EQ(decoded.value, entry_value(built));
            ASSERT_EQ(fast_taken(fast) - decoded.extra_bits, used_built);
        }
        // The careful table asks for the same bits at each step as the built one.
        ASSERT_EQ(FIXED_TABLES.careful_literal[pattern & 127] & 0xFFFF, flat[pattern & 127] & 0xFFFF);
    }
    release_decode_table(root, hook.memory);

    const std::vector<unsigned> distance_lengths(30, 5);
    width = 5;
    ASSERT_EQ(build_decode_table(distance_lengths.data(), 30, 0, DISTANCE_BASE, DISTANCE_EXTRA, root, width,
                                 hook.memory),
              TABLE_INCOMPLETE);
    flatten_decode_table(root, width, flat);
    for (unsigned i = 0; i < 32; i++) EXPECT_EQ(FIXED_TABLES.distance[i], flat[i]) << i;
    for (unsigned i = 0; i < (1u << FAST_DISTANCE_BITS); i++) {
        const FastSymbol decoded = fast_symbol(FIXED_TABLES.fast_distance[i]);
        EXPECT_EQ(decoded.tag, entry_tag(flat[i % 32])) << i;
        if (decoded.tag != TAG_INVALID) {
            EXPECT_EQ(decoded.value, entry_value(flat[i % 32])) << i;
            EXPECT_EQ(fast_taken(FIXED_TABLES.fast_distance[i]), 5 + decoded.extra_bits) << i;
        }
    }
    release_decode_table(root, hook.memory);
}

// The fast loop and the careful loop alone give the same bytes, the same end
// and the same place in the input, for the edge cases above and for members of
// every level over text, binary and random data (the stream after the 10
// header bytes, the trailer behind it), read whole and in pieces.
TEST(BlockDecoder, FastLoopAgreesWithTheCarefulLoop) {
    std::vector<std::pair<std::string, Bytes>> streams;
    for (const EdgeCase& c : edge_cases()) streams.push_back({c.name, c.stream});
    const Bytes inputs[] = {sample_text(300000, 21), sample_binary(200000, 22), random_bytes(70000, 23)};
    for (const Bytes& input : inputs)
        for (int level : {1, 5, 9}) {
            const Bytes member = ploda::compress(input, {.level = level, .mtime = 0});
            streams.push_back({"level " + std::to_string(level), Bytes(member.begin() + 10, member.end())});
        }
    for (const auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        for (size_t piece : {size_t(0), size_t(7)}) {
            Outcome result[2];
            uint64_t consumed[2] = {};
            for (int fast = 0; fast < 2; fast++) {
                PieceSource source(stream, piece);
                InputCursor input(source);
                OutputWindow window;
                BytesSink sink;
                window.start(sink);
                Inflater inflater(input, window);
                inflater.fast_loop = fast == 1;
                try {
                    result[fast].result = inflater.decode_stream();
                } catch (const Error& error) {
                    result[fast].ended = true;
                    result[fast].kind = error.kind();
                }
                result[fast].output = sink.data;
                consumed[fast] = input.count - (input.length - input.position);
            }
            ASSERT_EQ(result[1].result, result[0].result);
            ASSERT_EQ(result[1].ended, result[0].ended);
            ASSERT_TRUE(result[1].output == result[0].output);
            if (result[0].result == INFLATE_OK) {
                ASSERT_EQ(consumed[1], consumed[0]);
            }
        }
    }
}
