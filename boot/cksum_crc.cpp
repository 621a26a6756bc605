// The POSIX checksum of "cksum" (CRC-32, polynomial 0x04C11DB7, most significant bit
// first, the length appended, the result complemented), so that a file written by the
// updater gets its checksum line in the same pass, without reading the file again.
//
// Whole 16-byte blocks are folded with carry-less multiplication where the processor has
// it: a 128-bit remainder R of the data so far takes the next block B as
// R_high * (x^192 mod P) + R_low * (x^128 mod P) + B, which keeps R congruent to the data
// modulo P. The table then finishes the remainder's 16 bytes and the rest.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "kelo_boot.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t TableUpdate(uint32_t crc, const unsigned char *p, size_t cb) {
    for (size_t i = 0; i < cb; ++i) crc = (crc << 8) ^ kTable[(crc >> 24) ^ p[i]];
    return crc;
}

// x^n mod P, as a polynomial of degree below 32.
constexpr uint64_t PowerMod(unsigned n) {
    uint64_t value = 1;
    for (unsigned i = 0; i < n; ++i) {
        value <<= 1;
        if (value & (1ull << 32)) value ^= (1ull << 32) | kPolynomial;
    }
    return value;
}

__attribute__((target("pclmul,sse4.1,ssse3"))) uint32_t FoldUpdate(uint32_t crc, const unsigned char *p,
                                                                    size_t blocks) {
    // Bytes reversed, so that bit i of the 128-bit value is the coefficient of x^i.
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i constants = _mm_set_epi64x(static_cast<long long>(PowerMod(192)),
                                             static_cast<long long>(PowerMod(128)));
    // The CRC so far stands for the data before: it joins the first block's top 32 bits.
    __m128i remainder = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
    remainder = _mm_xor_si128(remainder, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    for (size_t i = 1; i < blocks; ++i) {
        const __m128i block =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
        const __m128i high = _mm_clmulepi64_si128(remainder, constants, 0x11);
        const __m128i low = _mm_clmulepi64_si128(remainder, constants, 0x00);
        remainder = _mm_xor_si128(_mm_xor_si128(high, low), block);
    }
    unsigned char bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), _mm_shuffle_epi8(remainder, reverse));
    return TableUpdate(0, bytes, sizeof(bytes));
}

bool HasCarrylessMultiply() {
    static const bool blHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
                              __builtin_cpu_supports("sse4.1");
    return blHas;
}

}  // namespace

void KELOCksumUpdate(KELOCksum *pSum, const void *pData, size_t cbData) {
    const auto *p = static_cast<const unsigned char *>(pData);
    pSum->length += cbData;
    const size_t blocks = cbData / 16;
    if (blocks >= 4 && HasCarrylessMultiply()) {
        pSum->crc = FoldUpdate(pSum->crc, p, blocks);
        p += blocks * 16;
        cbData -= blocks * 16;
    }
    pSum->crc = TableUpdate(pSum->crc, p, cbData);
}

uint32_t KELOCksumFinish(const KELOCksum &sum) {
    uint32_t crc = sum.crc;
    for (uint64_t length = sum.length; length != 0; length >>= 8) {
        const unsigned char byte = static_cast<unsigned char>(length);
        crc = TableUpdate(crc, &byte, 1);
    }
    return ~crc;
}
