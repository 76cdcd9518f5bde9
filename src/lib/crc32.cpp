// CRC-32 by table lookup: eight 256-entry tables let the loop take eight bytes
// a step; table 0 is the classic byte table. The tables are built at compile
// time. Also the joining of two CRCs, and the one choice of kernel per process.
#include "crc32.h"

#include <cstdlib>
#include <cstring>

#include "crc32_internal.h"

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

// x^(8 * 2^k) mod P: the shift of a CRC over 2^k bytes.
struct ByteShifts {
    uint32_t power[64];
    constexpr ByteShifts() : power() {
        uint32_t p = crc32_x_power(8);
        for (auto& entry : power) {
            entry = p;
            p = crc32_multiply(p, p);
        }
    }
};

constexpr ByteShifts BYTE_SHIFTS;

// Inputs shorter than this go to the table method whatever the kernel.
constexpr size_t KERNEL_MINIMUM = 64;

#if PLODA_CRC_FOLDING
Crc32Kernel choose_kernel() noexcept {
    Crc32Kernel best = Crc32Kernel::table;
    for (Crc32Kernel kernel : CRC32_KERNELS)
        if (crc32_kernel_supported(kernel)) best = kernel;
    if (const char* wanted = std::getenv("PLODA_CRC"))
        for (Crc32Kernel kernel : CRC32_KERNELS)
            if (std::strcmp(wanted, crc32_kernel_name(kernel)) == 0 && crc32_kernel_supported(kernel)) return kernel;
    return best;
}
#endif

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

// The CRC of A and B is that of A shifted over B's bits, plus that of B: the
// start and final inversions cancel.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    for (int k = 0; length_b != 0; k++, length_b >>= 1)
        if (length_b & 1) crc_a = crc32_multiply(crc_a, BYTE_SHIFTS.power[k]);
    return crc_a ^ crc_b;
}

bool crc32_kernel_supported(Crc32Kernel kernel) noexcept {
    switch (kernel) {
    case Crc32Kernel::table: return true;
#if PLODA_CRC_FOLDING
    case Crc32Kernel::folded: return crc32_folded_available();
    case Crc32Kernel::folded_wide: return crc32_folded_wide_available();
    case Crc32Kernel::folded_512: return crc32_folded_512_available();
#endif
    default: return false;
    }
}

const char* crc32_kernel_name(Crc32Kernel kernel) noexcept {
    switch (kernel) {
    case Crc32Kernel::table: return "table";
    case Crc32Kernel::folded: return "folded";
    case Crc32Kernel::folded_wide: return "folded_wide";
    case Crc32Kernel::folded_512: return "folded_512";
    }
    return "unknown";
}

uint32_t crc32_update_by(Crc32Kernel kernel, uint32_t crc, const uint8_t* bytes, size_t count) {
    switch (kernel) {
#if PLODA_CRC_FOLDING
    case Crc32Kernel::folded: return crc32_update_folded(crc, bytes, count);
    case Crc32Kernel::folded_wide: return crc32_update_folded_wide(crc, bytes, count);
    case Crc32Kernel::folded_512: return crc32_update_folded_512(crc, bytes, count);
#endif
    default: return crc32_update_table(crc, bytes, count);
    }
}

Crc32Kernel crc32_kernel() {
#if PLODA_CRC_FOLDING
    static const Crc32Kernel chosen = choose_kernel();
    return chosen;
#else
    return Crc32Kernel::table;
#endif
}

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) {
    if (PLODA_CRC_FOLDING && count >= KERNEL_MINIMUM) return crc32_update_by(crc32_kernel(), crc, bytes, count);
    return crc32_update_table(crc, bytes, count);
}

}  // namespace ploda
