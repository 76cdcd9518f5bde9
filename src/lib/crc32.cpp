// CRC-32 by table lookup: eight 256-entry tables let the loop take eight bytes
// a step; table 0 is the classic byte table. The tables are built at compile time.
#include "crc32.h"

namespace ploda {
namespace {

struct CrcTables {
    uint32_t entry[8][256];
    constexpr CrcTables() : entry() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][n] = c;
        }
        for (int t = 1; t < 8; t++)
            for (uint32_t n = 0; n < 256; n++)
                entry[t][n] = entry[0][entry[t - 1][n] & 0xFF] ^ (entry[t - 1][n] >> 8);
    }
};

constexpr CrcTables CRC_TABLES;

}  // namespace

uint32_t crc32_update_table(uint32_t crc, const uint8_t* bytes, size_t count) {
    uint32_t c = ~crc;
    const auto& t = CRC_TABLES.entry;
    while (count >= 8) {
        uint32_t low = c ^ (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                            uint32_t(bytes[3]) << 24);
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
        bytes += 8;
        count -= 8;
    }
    while (count-- > 0) c = t[0][(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) {
    return crc32_update_table(crc, bytes, count);
}

}  // namespace ploda
