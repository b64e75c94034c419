// Word loads, match measuring and the string hashes shared by the parts of
// the match finder.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "compress/match_finder.h"

namespace kuv::match_words {

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the first differing byte of two words loaded from memory.
inline unsigned first_difference(uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(x)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(x)) / 8;
    }
}

// The length of the match at `match` for the string at `scan`, whose first 2
// bytes are known to be equal: 8 bytes at a time from offset 2; the 32 words
// cover offsets 2-257 exactly, so the length never exceeds 258.
inline uint32_t match_length(const uint8_t* scan, const uint8_t* match) {
    uint32_t len = 2;
    for (;;) {
        uint64_t diff = load64(scan + len) ^ load64(match + len);
        if (diff != 0) return len + first_difference(diff);
        len += 8;
        if (len >= MAX_MATCH) return len;
    }
}

// The hash of the 3-byte string at `p`.
inline uint32_t string_hash(const uint8_t* p) {
    return ((uint32_t{p[0]} << 10) ^ (uint32_t{p[1]} << 5) ^ p[2]) & HASH_MASK;
}

inline uint32_t class_hash4(const uint8_t* p) {
    return (load32(p) * 0x9E3779B1u) >> (32 - CLASS_HASH_BITS);
}

inline uint32_t class_hash8(const uint8_t* p) {
    return static_cast<uint32_t>((load64(p) * 0x9E3779B97F4A7C15u) >> (64 - CLASS_HASH_BITS));
}

// Writes start, start + 1, ... to `count` entries from `table`.
inline void fill_sequence(uint16_t* table, uint32_t count, uint16_t start) {
    for (uint32_t i = 0; i < count; ++i) table[i] = static_cast<uint16_t>(start + i);
}

}  // namespace kuv::match_words
