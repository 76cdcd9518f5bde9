// Encoder of pack data for the tests (see pack_encoder.h).
#include "pack_encoder.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace {

// Depths of the leaves of a Huffman tree over the given weights.
std::vector<unsigned> huffman_depths(const std::vector<uint64_t>& weights) {
    struct Node {
        uint64_t weight;
        // Indexes into nodes; -1 marks a leaf.
        int left, right;
    };
    std::vector<Node> nodes;
    std::vector<int> open;
    // Leaves take the first indexes, in the order of the weights, so the depths can be cut back to
    // them at the end.
    for (size_t i = 0; i < weights.size(); i++) {
        nodes.push_back({weights[i], -1, -1});
        open.push_back(static_cast<int>(i));
    }
    while (open.size() > 1) {
        // Take the two lightest; on equal weights the later-made node first,
        // which keeps the tree deep enough to exercise long codes.
        std::sort(open.begin(), open.end(), [&](int a, int b) {
            return nodes[a].weight != nodes[b].weight ? nodes[a].weight < nodes[b].weight : a > b;
        });
        int a = open[0], b = open[1];
        open.erase(open.begin(), open.begin() + 2);
        nodes.push_back({nodes[a].weight + nodes[b].weight, a, b});
        open.push_back(static_cast<int>(nodes.size() - 1));
    }
    std::vector<unsigned> depth(nodes.size(), 0);
    // Children are made before their parent and have lower indexes, so going down from the root
    // sets each depth before it is passed on.
    for (int n = static_cast<int>(nodes.size()) - 1; n >= 0; n--) {
        if (nodes[n].left >= 0) {
            depth[nodes[n].left] = depth[n] + 1;
            depth[nodes[n].right] = depth[n] + 1;
        }
    }
    depth.resize(weights.size());
    return depth;
}

}  // namespace

// Byte values that do not occur keep length 0. For "aab" the weights are a 2, b 1 and end 0: the
// end and b join first, then a, giving lengths 1 for a and 2 for b and the end.
PackLengths pack_code_lengths(const std::vector<uint8_t>& data, unsigned limit) {
    if (limit < 1 || limit > 25) throw std::invalid_argument("pack code length limit");
    std::array<uint64_t, 257> counts{};
    for (uint8_t b : data) counts[b]++;
    std::vector<unsigned> symbols;
    std::vector<uint64_t> weights;
    for (unsigned s = 0; s < 256; s++)
        if (counts[s] > 0) {
            symbols.push_back(s);
            weights.push_back(counts[s]);
        }
    // A tree needs two leaves: with no byte at all a byte 0 is coded but unused.
    if (symbols.empty()) {
        symbols.push_back(0);
        weights.push_back(0);
    }
    symbols.push_back(PACK_END);
    weights.push_back(0);

    std::vector<unsigned> depth = huffman_depths(weights);
    unsigned longest = *std::max_element(depth.begin(), depth.end());
    // The end code must be a leaf of the longest length.
    size_t end = symbols.size() - 1;
    // Exchanging two depths leaves the set of lengths as it was, so the code stays complete.
    for (size_t i = 0; i < depth.size(); i++)
        if (depth[i] == longest) {
            std::swap(depth[i], depth[end]);
            break;
        }

    if (longest > limit) {
        // Cut to the limit, then lengthen the longest codes below it until the
        // tree fits, then shorten codes while room is left, so it stays complete.
        const uint64_t full = uint64_t{1} << limit;
        for (auto& d : depth) d = std::min(d, limit);
        // Measures the tree in codes of the limit's length. Depths 1, 2, 3, 3 cut to 2 become 1,
        // 2, 2, 2 and use 2+1+1+1 = 5 of 4; lengthening the first to 2 brings that to 4.
        auto used = [&] {
            uint64_t sum = 0;
            for (unsigned d : depth) sum += uint64_t{1} << (limit - d);
            return sum;
        };
        while (used() > full) {
            size_t pick = depth.size();
            // The longest code below the limit frees the least room when lengthened, so the sum
            // overshoots as little as possible. No candidate means every code is at the limit and
            // there are still too many.
            for (size_t i = 0; i < depth.size(); i++)
                if (depth[i] < limit && (pick == depth.size() || depth[i] > depth[pick])) pick = i;
            if (pick == depth.size()) throw std::invalid_argument("too many bytes for the limit");
            depth[pick]++;
        }
        // Going from d to d-1 adds 2^(limit-d), so only codes whose addition fits the remaining
        // room qualify.
        for (uint64_t sum = used(); sum < full; sum = used()) {
            size_t pick = depth.size();
            for (size_t i = 0; i < depth.size(); i++)
                if (depth[i] > 1 && (uint64_t{1} << (limit - depth[i])) <= full - sum &&
                    (pick == depth.size() || depth[i] > depth[pick]))
                    pick = i;
            if (pick == depth.size()) throw std::logic_error("pack code lengths");
            depth[pick]--;
        }
        longest = *std::max_element(depth.begin(), depth.end());
        // The lengths have changed since the first exchange, so the end code may no longer be
        // among the longest.
        for (size_t i = 0; i < depth.size(); i++)
            if (depth[i] == longest) {
                std::swap(depth[i], depth[end]);
                break;
            }
    }

    PackLengths lengths{};
    for (size_t i = 0; i < symbols.size(); i++) lengths[symbols[i]] = depth[i];
    return lengths;
}

std::vector<uint8_t> pack_data(const std::vector<uint8_t>& data, const PackLengths& lengths,
                               uint32_t declared_length) {
    const unsigned longest = lengths[PACK_END];
    std::vector<std::vector<unsigned>> leaves(longest + 1);
    for (unsigned s = 0; s < 256; s++)
        if (lengths[s] > 0) leaves.at(lengths[s]).push_back(s);
    leaves[longest].push_back(PACK_END);

    // At each length the inner nodes take the lowest values, the leaves follow
    // in the order of their literal bytes.
    std::array<uint32_t, 257> codes{};
    std::vector<unsigned> inner(longest + 2, 0);
    unsigned nodes = 0;
    // Works up from the deepest level: each pair of nodes there makes one inner node above. For
    // "aab", b and the end get 00 and 01 at length 2, leaving one inner node at length 1, so a
    // gets 1.
    for (unsigned n = longest; n >= 1; n--) {
        nodes /= 2;
        inner[n] = nodes;
        for (size_t i = 0; i < leaves[n].size(); i++) codes[leaves[n][i]] = static_cast<uint32_t>(nodes + i);
        nodes += static_cast<unsigned>(leaves[n].size());
    }

    std::vector<uint8_t> out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(declared_length >> shift));
    out.push_back(static_cast<uint8_t>(longest));
    // The last count is stored less 2; a complete code has at least two leaves at its longest
    // length, so this does not go below 0.
    for (unsigned n = 1; n <= longest; n++)
        out.push_back(static_cast<uint8_t>(n == longest ? leaves[n].size() - 2 : leaves[n].size()));
    for (unsigned n = 1; n <= longest; n++)
        for (unsigned s : leaves[n])
            if (s != PACK_END) out.push_back(static_cast<uint8_t>(s));

    uint64_t holder = 0;
    unsigned held = 0;
    // Codes go out highest bit first. Fewer than 8 bits stay held between calls, so lengths up to
    // 25 fit the holder easily; bits already written are cut off by the cast.
    auto put = [&](uint32_t code, unsigned length) {
        holder = holder << length | code;
        held += length;
        while (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(holder >> held));
        }
    };
    for (uint8_t b : data) {
        if (lengths[b] == 0) throw std::invalid_argument("byte without a code");
        put(codes[b], lengths[b]);
    }
    put(codes[PACK_END], longest);
    // Fills the last byte with zero bits: "aab" gives 110001, written as 0xC4.
    if (held > 0) out.push_back(static_cast<uint8_t>(holder << (8 - held)));
    return out;
}

// The lengths come from the same data, so every byte has a code; the declared length keeps only
// the low 32 bits of the size.
std::vector<uint8_t> pack_data(const std::vector<uint8_t>& data) {
    return pack_data(data, pack_code_lengths(data), static_cast<uint32_t>(data.size()));
}

std::vector<uint8_t> pack_file(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out{0x1F, 0x1E};
    std::vector<uint8_t> body = pack_data(data);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
