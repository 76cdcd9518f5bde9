// CRC-32 by carry-less multiplication on x86-64: the bytes are folded into four
// 128-bit lanes (four 256-bit lanes in the wide kernel, four 512-bit lanes in
// the 512-bit one) that move forward by a
// multiplication each step; at the end the lanes are folded into one, which is
// reduced to the CRC by Barrett's method. Each kernel names its instruction set
// in a function attribute, so the rest of the build needs no machine flags.
#include "crc32_internal.h"

#if PLODA_CRC_FOLDING

#include <immintrin.h>

#include "crc32.h"

#define PLODA_TARGET_FOLDED __attribute__((target("pclmul,sse4.1")))
#define PLODA_TARGET_FOLDED_WIDE __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))
#define PLODA_TARGET_FOLDED_512 __attribute__((target("avx512f,avx2,vpclmulqdq,pclmul,sse4.1")))

namespace ploda {
namespace {

// In a vector register the bytes keep their order of arrival, so a polynomial
// of degree below 64 sits in 64 bits with x^63 in bit 0 (and one of degree
// below 128 in 128 bits with x^127 in bit 0). The carry-less product of two
// such 64-bit values is then their product times x, in 128 bits.

// A residue (reflected, bit 31 is x^0) as a 64-bit operand of that form.
constexpr uint64_t operand(uint32_t residue) { return uint64_t(residue) << 32; }

struct ConstantPair {
    uint64_t low;   // multiplies the lane's low half
    uint64_t high;  // multiplies its high half
};

// Moves a 128-bit lane forward by `distance` bits: its low half (x^127..x^64)
// by x^(distance + 64), its high half by x^distance, less the x that every
// product brings. The results stay below degree 96.
constexpr ConstantPair fold_constants(unsigned distance) {
    return {operand(crc32_x_power(distance + 63)), operand(crc32_x_power(distance - 1))};
}

constexpr uint64_t reverse_bits(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; i++, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// The polynomial with x^32 in bit 32 (x^0 in bit 0), and floor(x^64 / P).
constexpr uint64_t POLYNOMIAL_FULL = 0x104C11DB7u;
constexpr uint64_t barrett_quotient() {
    uint64_t remainder = (POLYNOMIAL_FULL & 0xFFFFFFFFu) << 32;  // x^64 - x^32 * P
    uint64_t quotient = uint64_t(1) << 32;
    for (int i = 63; i >= 32; i--)
        if ((remainder >> i) & 1) {
            remainder ^= POLYNOMIAL_FULL << (i - 32);
            quotient |= uint64_t(1) << (i - 32);
        }
    return quotient;
}
static_assert(reverse_bits(POLYNOMIAL_FULL) == (operand(CRC32_POLYNOMIAL) | 0x80000000u));

constexpr ConstantPair FOLD_128 = fold_constants(128);
constexpr ConstantPair FOLD_256 = fold_constants(256);
constexpr ConstantPair FOLD_512 = fold_constants(512);
constexpr ConstantPair FOLD_1024 = fold_constants(1024);
constexpr ConstantPair FOLD_2048 = fold_constants(2048);
// x^32 * (L x^64 + H) to 96 bits, then to 64 (see reduce).
constexpr ConstantPair REDUCE = {operand(crc32_x_power(95)), operand(crc32_x_power(63))};
constexpr ConstantPair BARRETT = {reverse_bits(barrett_quotient()), reverse_bits(POLYNOMIAL_FULL)};

// Below this many bytes the table method is quicker than setting up the lanes.
constexpr size_t FOLDED_MINIMUM = 64;
constexpr size_t FOLDED_WIDE_MINIMUM = 256;
constexpr size_t FOLDED_512_MINIMUM = 512;

PLODA_TARGET_FOLDED inline __m128i vector_of(ConstantPair k) {
    return _mm_set_epi64x(static_cast<int64_t>(k.high), static_cast<int64_t>(k.low));
}

PLODA_TARGET_FOLDED inline __m128i load(const uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

PLODA_TARGET_FOLDED inline __m128i fold(__m128i lane, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// The CRC register (before the final inversion) of everything folded into the
// lane: x^32 times its polynomial, modulo P.
PLODA_TARGET_FOLDED inline uint32_t reduce(__m128i lane) {
    const __m128i k = vector_of(REDUCE);
    // L x^96 + H x^32, below degree 96: bits 32..127.
    __m128i a = _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_slli_si128(_mm_srli_si128(lane, 8), 4));
    // Its top 32 bits U (bits 32..63) times x^64, added to the rest: the high half.
    a = _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x10), a);
    // Barrett: q = floor(floor(A / x^32) * floor(x^64 / P) / x^32); the
    // remainder is the low 32 bits of A + q P.
    const __m128i b = vector_of(BARRETT);
    __m128i top = _mm_srli_epi64(_mm_slli_epi64(_mm_srli_si128(a, 8), 32), 31);
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(top, b, 0x00), 31);
    __m128i qp = _mm_clmulepi64_si128(q, b, 0x10);
    return static_cast<uint32_t>(_mm_extract_epi32(a, 3)) ^ static_cast<uint32_t>(_mm_extract_epi32(qp, 2));
}

// Folds the remaining whole 16-byte blocks into the lane, reduces it and takes
// the last few bytes by table.
PLODA_TARGET_FOLDED uint32_t finish(__m128i lane, const uint8_t* bytes, size_t count) {
    const __m128i k = vector_of(FOLD_128);
    while (count >= 16) {
        lane = _mm_xor_si128(fold(lane, k), load(bytes));
        bytes += 16;
        count -= 16;
    }
    return crc32_update_table(~reduce(lane), bytes, count);
}

PLODA_TARGET_FOLDED_WIDE inline __m256i load_wide(const uint8_t* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

PLODA_TARGET_FOLDED_WIDE inline __m256i fold_wide(__m256i lanes, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, k, 0x00), _mm256_clmulepi64_epi128(lanes, k, 0x11));
}

PLODA_TARGET_FOLDED_WIDE inline __m256i vector_wide_of(ConstantPair k) {
    const auto low = static_cast<int64_t>(k.low), high = static_cast<int64_t>(k.high);
    return _mm256_set_epi64x(high, low, high, low);
}

PLODA_TARGET_FOLDED_512 inline __m512i load_512(const uint8_t* bytes) { return _mm512_loadu_si512(bytes); }

PLODA_TARGET_FOLDED_512 inline __m512i fold_512(__m512i lanes, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, k, 0x00), _mm512_clmulepi64_epi128(lanes, k, 0x11));
}

PLODA_TARGET_FOLDED_512 inline __m512i vector_512_of(ConstantPair k) {
    const auto low = static_cast<long long>(k.low), high = static_cast<long long>(k.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

}  // namespace

bool crc32_folded_available() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool crc32_folded_wide_available() noexcept {
    return crc32_folded_available() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

bool crc32_folded_512_available() noexcept {
    return crc32_folded_wide_available() && __builtin_cpu_supports("avx512f");
}

PLODA_TARGET_FOLDED uint32_t crc32_update_folded(uint32_t crc, const uint8_t* bytes, size_t count) {
    if (count < FOLDED_MINIMUM) return crc32_update_table(crc, bytes, count);
    // The register's start value enters as the first 32 bits of the message.
    __m128i x0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(bytes + 16), x2 = load(bytes + 32), x3 = load(bytes + 48);
    bytes += 64;
    count -= 64;
    const __m128i k4 = vector_of(FOLD_512);
    while (count >= 64) {
        x0 = _mm_xor_si128(fold(x0, k4), load(bytes));
        x1 = _mm_xor_si128(fold(x1, k4), load(bytes + 16));
        x2 = _mm_xor_si128(fold(x2, k4), load(bytes + 32));
        x3 = _mm_xor_si128(fold(x3, k4), load(bytes + 48));
        bytes += 64;
        count -= 64;
    }
    const __m128i k1 = vector_of(FOLD_128);
    __m128i x = _mm_xor_si128(fold(x0, k1), x1);
    x = _mm_xor_si128(fold(x, k1), x2);
    x = _mm_xor_si128(fold(x, k1), x3);
    return finish(x, bytes, count);
}

PLODA_TARGET_FOLDED_WIDE uint32_t crc32_update_folded_wide(uint32_t crc, const uint8_t* bytes, size_t count) {
    if (count < FOLDED_WIDE_MINIMUM) return crc32_update_folded(crc, bytes, count);
    __m256i y0 = _mm256_xor_si256(load_wide(bytes), _mm256_setr_epi32(static_cast<int>(~crc), 0, 0, 0, 0, 0, 0, 0));
    __m256i y1 = load_wide(bytes + 32), y2 = load_wide(bytes + 64), y3 = load_wide(bytes + 96);
    bytes += 128;
    count -= 128;
    const __m256i k8 = vector_wide_of(FOLD_1024);
    while (count >= 128) {
        y0 = _mm256_xor_si256(fold_wide(y0, k8), load_wide(bytes));
        y1 = _mm256_xor_si256(fold_wide(y1, k8), load_wide(bytes + 32));
        y2 = _mm256_xor_si256(fold_wide(y2, k8), load_wide(bytes + 64));
        y3 = _mm256_xor_si256(fold_wide(y3, k8), load_wide(bytes + 96));
        bytes += 128;
        count -= 128;
    }
    const __m256i k2 = vector_wide_of(FOLD_256);
    __m256i y = _mm256_xor_si256(fold_wide(y0, k2), y1);
    y = _mm256_xor_si256(fold_wide(y, k2), y2);
    y = _mm256_xor_si256(fold_wide(y, k2), y3);
    const __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y), vector_of(FOLD_128)),
                                    _mm256_extracti128_si256(y, 1));
    return finish(x, bytes, count);
}

PLODA_TARGET_FOLDED_512 uint32_t crc32_update_folded_512(uint32_t crc, const uint8_t* bytes, size_t count) {
    if (count < FOLDED_512_MINIMUM) return crc32_update_folded_wide(crc, bytes, count);
    // Four 64-byte lanes, 256 bytes a step; the loops over them unrolled keep
    // the lanes in registers.
    constexpr size_t LANES = 4, STEP = LANES * 64;
    __m512i z[LANES];
#pragma GCC unroll 4
    for (size_t i = 0; i < LANES; i++) z[i] = load_512(bytes + 64 * i);
    z[0] = _mm512_xor_si512(z[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
    const __m512i step = vector_512_of(FOLD_2048), lane = vector_512_of(FOLD_512);
    for (bytes += STEP, count -= STEP; count >= STEP; bytes += STEP, count -= STEP)
#pragma GCC unroll 4
        for (size_t i = 0; i < LANES; i++) z[i] = _mm512_xor_si512(fold_512(z[i], step), load_512(bytes + 64 * i));
#pragma GCC unroll 4
    for (size_t i = 1; i < LANES; i++) z[0] = _mm512_xor_si512(fold_512(z[0], lane), z[i]);
    // Its four 128-bit lanes, in the order of their bytes, folded into one.
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, z[0]);
    const __m128i k1 = vector_of(FOLD_128);
    __m128i x = _mm_xor_si128(fold(load(lanes), k1), load(lanes + 16));
    x = _mm_xor_si128(fold(x, k1), load(lanes + 32));
    x = _mm_xor_si128(fold(x, k1), load(lanes + 48));
    return finish(x, bytes, count);
}

}  // namespace ploda

#endif
