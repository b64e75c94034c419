// CRC-32 (reflected polynomial 0xEDB88320) in two forms that give the same
// value: slicing-by-8 tables on every processor, and folding by carry-less
// multiplication where the processor has it (chosen at run time).
//
// The byte-at-a-time rule is c = T0[(c ^ b) & 0xFF] ^ (c >> 8).  Slicing-by-8
// folds eight such steps into one: table Tk[i] is the CRC contribution of byte
// value i followed by k zero bytes, so eight lookups into eight tables and one
// 64-bit load advance the register by eight bytes.  The head and the tail of
// the buffer use the byte rule.
//
// Folding: the CRC register is the remainder of the message (with the
// register's start value added to its first four bytes) modulo the
// polynomial, so any 128-bit value congruent to the message so far serves as
// the state.  Four such values advance over 64 bytes at a time: each is
// multiplied, half by half, by x^n mod P for the distance it moves, and the
// next data are added.  At the end the four are folded into one, and the
// byte rule run over its 16 bytes from a zero register gives the CRC register
// exactly; the last bytes (fewer than 16) go through the tables.
#include "compress/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define KUV_CRC_CLMUL 1
#include <immintrin.h>
#else
#define KUV_CRC_CLMUL 0
#endif

namespace kuv {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][1] == 0x77073096u && TABLES[0][128] == 0xEDB88320u);

inline uint32_t byte_step(uint32_t c, uint8_t b) {
    return TABLES[0][(c ^ b) & 0xFF] ^ (c >> 8);
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Advances the register `c` (already inverted) over `length` bytes.
uint32_t table_steps(uint32_t c, const uint8_t* p, std::size_t length) {
    // Byte steps up to an 8-byte boundary keep the wide loads aligned.
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
        c = byte_step(c, *p++);
        --length;
    }
    while (length >= 8) {
        uint64_t w = load_le64(p) ^ c;
        c = TABLES[7][w & 0xFF] ^ TABLES[6][(w >> 8) & 0xFF] ^ TABLES[5][(w >> 16) & 0xFF] ^
            TABLES[4][(w >> 24) & 0xFF] ^ TABLES[3][(w >> 32) & 0xFF] ^
            TABLES[2][(w >> 40) & 0xFF] ^ TABLES[1][(w >> 48) & 0xFF] ^ TABLES[0][w >> 56];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) c = byte_step(c, *p++);
    return c;
}

#if KUV_CRC_CLMUL

// x^n modulo the polynomial (0x104C11DB7 in the normal bit order), in the
// reflected order of the register and shifted left by one: the factor that
// moves a 64-bit half n - 32 bits further on.
constexpr uint64_t fold_factor(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r >> 32) & 1) r ^= 0x104C11DB7u;
    }
    uint64_t reflected = 0;
    for (unsigned b = 0; b < 32; ++b)
        if ((r >> b) & 1) reflected |= uint64_t{1} << (31 - b);
    return reflected << 1;
}

// The first 8 bytes of a 128-bit lane hold the higher powers: over a distance
// of d bits they move by x^(d + 64) and the last 8 by x^d (less 32 for the
// register width either way).
constexpr uint64_t FOLD_512_LOW = fold_factor(512 + 32);
constexpr uint64_t FOLD_512_HIGH = fold_factor(512 - 32);
constexpr uint64_t FOLD_128_LOW = fold_factor(128 + 32);
constexpr uint64_t FOLD_128_HIGH = fold_factor(128 - 32);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i factors,
                                                           __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, factors, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, factors, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Advances the register `c` over whole 16-byte groups of at least 64 bytes;
// `length` and `p` are left at the bytes not taken.
__attribute__((target("pclmul,sse2"))) uint32_t fold_steps(uint32_t c, const uint8_t*& p,
                                                           std::size_t& length) {
    const __m128i by_512 =
        _mm_set_epi64x(static_cast<long long>(FOLD_512_HIGH), static_cast<long long>(FOLD_512_LOW));
    const __m128i by_128 =
        _mm_set_epi64x(static_cast<long long>(FOLD_128_HIGH), static_cast<long long>(FOLD_128_LOW));
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x0 = fold(x0, by_512, load128(p));
        x1 = fold(x1, by_512, load128(p + 16));
        x2 = fold(x2, by_512, load128(p + 32));
        x3 = fold(x3, by_512, load128(p + 48));
        p += 64;
        length -= 64;
    }
    __m128i x = fold(x0, by_128, x1);
    x = fold(x, by_128, x2);
    x = fold(x, by_128, x3);
    while (length >= 16) {
        x = fold(x, by_128, load128(p));
        p += 16;
        length -= 16;
    }
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    uint32_t r = 0;
    for (uint8_t b : rest) r = byte_step(r, b);
    return r;
}

#endif

}  // namespace

const uint32_t* crc32_table() {
    return TABLES[0].data();
}

uint32_t crc32_update_table(uint32_t crc, const uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr) return 0;
    return table_steps(crc ^ 0xFFFFFFFFu, buffer, length) ^ 0xFFFFFFFFu;
}

bool crc32_clmul_supported() {
#if KUV_CRC_CLMUL
    static const bool supported =
        __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0;
    return supported;
#else
    return false;
#endif
}

uint32_t crc32_update_clmul(uint32_t crc, const uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr) return 0;
    uint32_t c = crc ^ 0xFFFFFFFFu;
#if KUV_CRC_CLMUL
    if (length >= 64) c = fold_steps(c, buffer, length);
#endif
    return table_steps(c, buffer, length) ^ 0xFFFFFFFFu;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* buffer, std::size_t length) {
    if (length >= 64 && crc32_clmul_supported()) return crc32_update_clmul(crc, buffer, length);
    return crc32_update_table(crc, buffer, length);
}

}  // namespace kuv
