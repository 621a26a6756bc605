// The POSIX checksum of "cksum" (CRC-32, polynomial 0x04C11DB7, most significant bit
// first, the length appended, the result complemented), so that a file written by the
// updater gets its checksum line in the same pass, without reading the file again.
//
// Whole 16-byte blocks are folded with carry-less multiplication where the processor has
// it: a 128-bit remainder R of the data so far takes the next block B as
// R_high * (x^192 mod P) + R_low * (x^128 mod P) + B, which keeps R congruent to the data
// modulo P (four remainders at a time fold over 512 bits in the same way). The table
// then finishes the remainder's 16 bytes and the rest.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kelo_boot.h"
#include "owners.h"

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

constexpr uint64_t kBy128High = PowerMod(192), kBy128Low = PowerMod(128);
constexpr uint64_t kBy512High = PowerMod(576), kBy512Low = PowerMod(512);

#define FOLD_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

// value * x^n mod P, up to 95 bits, for the constants of n.
FOLD_TARGET inline __m128i Fold(__m128i value, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(value, constants, 0x11), _mm_clmulepi64_si128(value, constants, 0x00));
}

// Bytes reversed, so that bit i of the 128-bit value is the coefficient of x^i.
FOLD_TARGET inline __m128i LoadBlock(const unsigned char *p) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// Four remainders side by side take 64 bytes a round (each folded over 512 bits), so
// that the multiplications of one round do not wait for each other; they are joined
// at the end, and the blocks left over are folded one by one.
FOLD_TARGET uint32_t FoldUpdate(uint32_t crc, const unsigned char *p, size_t blocks) {
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kBy128High), static_cast<long long>(kBy128Low));
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kBy512High), static_cast<long long>(kBy512Low));
    // The CRC so far stands for the data before: it joins the first block's top 32 bits.
    const __m128i before = _mm_set_epi32(static_cast<int>(crc), 0, 0, 0);
    __m128i remainder;
    size_t done;
    if (blocks >= 8) {
        __m128i lanes[4];
        for (size_t lane = 0; lane < 4; ++lane) lanes[lane] = LoadBlock(p + 16 * lane);
        lanes[0] = _mm_xor_si128(lanes[0], before);
        for (done = 4; done + 4 <= blocks; done += 4) {
            for (size_t lane = 0; lane < 4; ++lane) {
                lanes[lane] = _mm_xor_si128(Fold(lanes[lane], by512), LoadBlock(p + 16 * (done + lane)));
            }
        }
        remainder = lanes[0];
        for (size_t lane = 1; lane < 4; ++lane) remainder = _mm_xor_si128(Fold(remainder, by128), lanes[lane]);
    } else {
        remainder = _mm_xor_si128(LoadBlock(p), before);
        done = 1;
    }
    for (; done < blocks; ++done) remainder = _mm_xor_si128(Fold(remainder, by128), LoadBlock(p + 16 * done));
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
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

bool KELOCksumFile(const char *szPath, KELOCksum *pSum) {
    const UniqueFd file(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    unsigned char buffer[1 << 16];
    for (;;) {
        const ssize_t cb = read(file.get(), buffer, sizeof(buffer));
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0) return false;
        if (cb == 0) return true;
        KELOCksumUpdate(pSum, buffer, static_cast<size_t>(cb));
    }
}

uint32_t KELOCksumFinish(const KELOCksum &sum) {
    uint32_t crc = sum.crc;
    for (uint64_t length = sum.length; length != 0; length >>= 8) {
        const unsigned char byte = static_cast<unsigned char>(length);
        crc = TableUpdate(crc, &byte, 1);
    }
    return ~crc;
}
