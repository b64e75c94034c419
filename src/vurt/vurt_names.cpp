// The names and times entries carry: UTF-8 or code page 437 names, and the
// modification times of the extra field's timestamp blocks.
#include <string>
#include <vector>

#include "vurt/vurt_archive_parts.h"

namespace vurt {

namespace {

// The modification time of an NTFS field's data (4 reserved bytes, then
// tagged attributes; tag 1 holds 64-bit counts of 100 ns since 1601-01-01
// UTC, the modification time first).
bool ntfs_mtime(const uint8_t* data, std::size_t size, int64_t& seconds) {
    constexpr uint16_t NTFS_TAG_TIMES = 0x0001;
    constexpr int64_t TICKS_PER_SECOND = 10'000'000;
    constexpr int64_t SECONDS_1601_TO_1970 = 11'644'473'600;
    // Skips the 4 reserved bytes; each attribute is a 2-byte tag and a 2-byte length, followed by
    // its data.
    std::size_t pos = 4;
    while (size >= pos + 4) {
        const uint16_t tag = get16(data + pos);
        const std::size_t length = get16(data + pos + 2);
        // The loop condition keeps `size - pos - 4` from wrapping; an attribute longer than what
        // remains ends the search with no time.
        if (length > size - pos - 4) return false;
        // A tag-1 attribute shorter than 8 bytes is skipped, not read.
        if (tag == NTFS_TAG_TIMES && length >= 8) {
            const uint64_t ticks = get64(data + pos + 4);
            // Whole seconds are taken before the epoch shift, which drops the sub-second part;
            // ticks equal to SECONDS_1601_TO_1970 × TICKS_PER_SECOND give 0, and earlier times
            // give negative seconds.
            seconds = static_cast<int64_t>(ticks / TICKS_PER_SECOND) - SECONDS_1601_TO_1970;
            return true;
        }
        pos += 4 + length;
    }
    return false;
}

}  // namespace

bool timestamp_from_extra(const std::vector<uint8_t>& extra, int64_t& seconds) {
    constexpr uint16_t EXTRA_NTFS = 0x000A;
    // The 64-bit NTFS time wins over the 32-bit extended timestamp.
    bool found = false;
    std::size_t pos = 0;
    // Each step adds only a size that was already checked, so `pos` never passes the end and this
    // difference does not wrap.
    while (extra.size() - pos >= 4) {
        uint16_t id = get16(&extra[pos]);
        std::size_t size = get16(&extra[pos + 2]);
        // A block that claims more than the field holds ends the scan, keeping any time already
        // found.
        if (size > extra.size() - pos - 4) break;
        const uint8_t* data = &extra[pos + 4];
        if (id == EXTRA_NTFS && ntfs_mtime(data, size, seconds)) return true;
        // Flag bit 0 says the modification time is present, in the 4 bytes after the flag byte.
        // Only the first such block is kept, and the scan goes on in case an NTFS block follows.
        if (!found && id == kuv::EXTRA_TIMESTAMP && size >= 5 && (data[0] & 1) != 0) {
            // Read as signed, so times before 1970 come out negative.
            seconds = static_cast<int32_t>(get32(data + 1));
            found = true;
        }
        pos += 4 + size;
    }
    return found;
}

// The lead byte decides how many continuation bytes follow and the smallest code point that length
// may encode.
bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if ((byte & 0xE0) == 0xC0) {
            more = 1, code = byte & 0x1F, least = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            more = 2, code = byte & 0x0F, least = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            more = 3, code = byte & 0x07, least = 0x10000;
        } else {
            // Continuation bytes (0x80–0xBF) and bytes from 0xF8 up cannot start a character.
            return false;
        }
        // Fewer than `more` bytes remain after the lead byte; for example, E2 82 at the end gives
        // 2 ≤ 2.
        if (text.size() - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past 0x10FFFF and UTF-16
        // surrogates.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string cp437_to_utf8(const std::string& text) {
    // Gives the code point for each byte from 0x80 up; lower bytes stand for themselves.
    static constexpr uint16_t HIGH[128] = {
        0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,
        0xef,   0xee,   0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,
        0xfb,   0xf9,   0xff,   0xd6,   0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,
        0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,   0xba,   0xbf,   0x2310, 0xac,   0xbd,
        0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
        0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
        0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
        0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
        0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,
        0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,  0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,
        0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320, 0x2321, 0xf7,   0x2248, 0xb0,
        0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
    };
    std::string out;
    // Only a starting capacity; three-byte characters may still grow the string.
    out.reserve(text.size() * 2);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        uint32_t code = byte < 0x80 ? byte : HIGH[byte - 0x80];
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string entry_name(const std::string& stored, uint16_t flags, uint16_t version_made_by) {
    // A Unix host keeps names as bytes, whatever character set they are in.
    constexpr unsigned HOST_UNIX = 3;
    // ASCII names pass as valid UTF-8 and are returned unchanged.
    if ((flags & kuv::FLAG_UTF8) != 0 || is_utf8(stored)) return stored;
    // The host is the high byte of `version_made_by`; for example, 0x031E gives 3.
    if ((version_made_by >> 8) == HOST_UNIX) return stored;
    return cp437_to_utf8(stored);
}

}  // namespace vurt
