// Hand-made members and zip entries for the reader tests: the data travels in
// stored deflate blocks, so they need nothing of the compressor.
#pragma once

#include <algorithm>
#include <cstdint>

#include "test_support.h"

inline void append_le(Bytes& out, uint32_t value, int size) {
    for (int i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A deflate stream of stored blocks holding the data (one empty block for none).
inline Bytes stored_deflate(const Bytes& data) {
    Bytes out;
    size_t at = 0;
    do {
        size_t piece = std::min<size_t>(data.size() - at, 65535);
        bool last = at + piece == data.size();
        out.push_back(last ? 1 : 0);
        append_le(out, static_cast<uint32_t>(piece), 2);
        append_le(out, static_cast<uint32_t>(~piece & 0xFFFF), 2);
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
        at += piece;
    } while (at < data.size());
    return out;
}

struct MemberLayout {
    uint8_t second = 0x8B;  // 0x8B, or 0x9E for the old signature
    uint8_t method = 8;
    uint8_t flags = 0;
    uint32_t time = 0x2C0F3940;
    Bytes fields;  // the optional fields after the 10 fixed header bytes
};

inline Bytes member_header(const MemberLayout& layout) {
    Bytes out = {0x1F, layout.second, layout.method, layout.flags};
    append_le(out, layout.time, 4);
    out.push_back(0);
    out.push_back(6);
    return out + layout.fields;
}

// A whole member: header, stored deflate data, CRC and length.
inline Bytes member_of(const Bytes& data, const MemberLayout& layout = {}) {
    Bytes out = member_header(layout) + stored_deflate(data);
    append_le(out, reference_crc(data), 4);
    append_le(out, static_cast<uint32_t>(data.size()), 4);
    return out;
}

// A zip local header for one entry named "e" with the given data as stored.
struct ZipLayout {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t uncompressed = 0;
    Bytes name = {'e'};
    Bytes extra;
};

inline Bytes zip_local_header(const ZipLayout& layout) {
    Bytes out = {0x50, 0x4B, 0x03, 0x04, 20, 0};
    append_le(out, layout.flags, 2);
    append_le(out, layout.method, 2);
    append_le(out, 0, 4);  // time and date
    append_le(out, layout.crc, 4);
    append_le(out, layout.compressed, 4);
    append_le(out, layout.uncompressed, 4);
    append_le(out, static_cast<uint32_t>(layout.name.size()), 2);
    append_le(out, static_cast<uint32_t>(layout.extra.size()), 2);
    return out + layout.name + layout.extra;
}

// A stored entry with sizes and CRC in its local header.
inline Bytes stored_zip_entry(const Bytes& data) {
    ZipLayout layout;
    layout.crc = reference_crc(data);
    layout.compressed = layout.uncompressed = static_cast<uint32_t>(data.size());
    return zip_local_header(layout) + data;
}
