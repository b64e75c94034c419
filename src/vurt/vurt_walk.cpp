// An archive whose end record is lost: its local headers walked from the
// start of the file, each entry's end found by its sizes, by inflating its
// data, or by a data descriptor that agrees with the bytes before it.
#include <zlib.h>

#include <vector>

#include "vurt/vurt_archive_parts.h"

namespace vurt {

namespace {

// The first position at or after `from` where the 4-byte `signature` starts;
// false when there is none (or the file cannot be read).
bool find_signature(Source& source, uint64_t from, uint32_t signature, uint64_t& found) {
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<uint8_t> buffer(PIECE);
    uint64_t size = source.size();
    while (from < size && size - from >= 4) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, size - from));
        if (!source.read_at(from, buffer.data(), n)) return false;
        for (std::size_t i = 0; i + 4 <= n; ++i) {
            if (buffer[i] == 'P' && get32(&buffer[i]) == signature) {
                found = from + i;
                return true;
            }
        }
        if (n < 4) return false;
        from += n - 3;  // a signature may straddle two pieces
    }
    return false;
}

// Whether a data descriptor at `at` (in any of its four forms) holds the CRC
// and sizes given; `length` is then its size.
bool descriptor_matches(Source& source, uint64_t at, uint32_t crc, uint64_t compressed,
                        uint64_t uncompressed, uint64_t& length) {
    for (bool wide : {false, true}) {
        for (bool signature : {true, false}) {
            std::size_t n = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
            uint8_t d[24];
            if (!source.read_at(at, d, n)) continue;
            if (signature && get32(d) != kuv::DESCRIPTOR_SIGNATURE) continue;
            const uint8_t* v = signature ? d + 4 : d;
            uint64_t c = wide ? get64(v + 4) : get32(v + 4);
            uint64_t u = wide ? get64(v + 12) : get32(v + 8);
            if (get32(v) == crc && c == compressed && u == uncompressed) {
                length = n;
                return true;
            }
        }
    }
    return false;
}

// How the search for the end of an entry with a data descriptor ended.
enum class Walked { found, cut, bad };

// Deflated data of unknown size: inflated to the end of the stream, which
// gives the compressed size, the size and the CRC that the descriptor right
// behind must repeat.
Walked walk_deflated(Source& source, uint64_t data, Entry& e, uint64_t& after) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Walked::bad;
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<uint8_t> in(PIECE);
    std::vector<uint8_t> out(PIECE);
    uint64_t at = data;
    uint64_t produced = 0;
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    Walked result = Walked::bad;
    for (;;) {
        if (z.avail_in == 0) {
            if (at >= source.size()) {
                result = Walked::cut;
                break;
            }
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, source.size() - at));
            if (!source.read_at(at, in.data(), n)) break;
            at += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int ret = inflate(&z, Z_NO_FLUSH);
        std::size_t got = out.size() - z.avail_out;
        crc = static_cast<uint32_t>(::crc32(crc, out.data(), static_cast<uInt>(got)));
        produced += got;
        if (ret == Z_STREAM_END) {
            uint64_t end = at - z.avail_in;
            uint64_t length = 0;
            if (descriptor_matches(source, end, crc, end - data, produced, length)) {
                e.crc = crc;
                e.compressed_size = end - data;
                e.uncompressed_size = produced;
                after = end + length;
                result = Walked::found;
            } else {
                // No descriptor that agrees: the entry's data cannot be
                // vouched for.  A descriptor cut off counts as cut.
                after = end;
                result = source.size() - end < 16 ? Walked::cut : Walked::bad;
            }
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    }
    inflateEnd(&z);
    return result;
}

// Stored (or unknown) data of unknown size: the first descriptor with a
// signature whose compressed size is the distance walked (and, for stored
// data, whose CRC is that of the bytes walked) ends it.
Walked walk_to_descriptor(Source& source, uint64_t data, Entry& e, uint64_t& after) {
    uint64_t from = data;
    uint64_t crc_at = data;  // the CRC covers the bytes from data to here
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        uint64_t candidate = 0;
        if (!find_signature(source, from, kuv::DESCRIPTOR_SIGNATURE, candidate)) {
            return Walked::bad;
        }
        while (crc_at < candidate) {
            std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), candidate - crc_at));
            if (!source.read_at(crc_at, buffer.data(), n)) return Walked::bad;
            crc = static_cast<uint32_t>(::crc32(crc, buffer.data(), static_cast<uInt>(n)));
            crc_at += n;
        }
        uint64_t length = 0;
        uint64_t walked = candidate - data;
        if (e.method == kuv::METHOD_STORE) {
            if (descriptor_matches(source, candidate, crc, walked, walked, length)) {
                e.crc = crc;
                e.compressed_size = walked;
                e.uncompressed_size = walked;
                after = candidate + length;
                return Walked::found;
            }
        } else {
            uint8_t d[24];
            if (source.read_at(candidate, d, 16) && get32(d + 8) == walked) {
                e.crc = get32(d + 4);
                e.compressed_size = walked;
                e.uncompressed_size = get32(d + 12);
                after = candidate + 16;
                return Walked::found;
            }
        }
        from = candidate + 1;
    }
}

constexpr const char* CUT_OFF = "cut off by the end of the file";

// The sizes of a walked local header marked for its Zip64 extra field, from
// that field; false when it is too short for them.
bool local_zip64_sizes(Entry& e) {
    if (e.compressed_size != ZIP64_MARK && e.uncompressed_size != ZIP64_MARK) return true;
    std::size_t zip64_size = 0;
    const uint8_t* zip64 =
        find_extra_block(e.extra.data(), e.extra.size(), kuv::EXTRA_ZIP64, zip64_size);
    std::size_t used = 0;
    for (uint64_t* field : {&e.uncompressed_size, &e.compressed_size}) {
        if (*field != ZIP64_MARK) continue;
        if (zip64 == nullptr || zip64_size - used < 8) return false;
        *field = get64(zip64 + used);
        used += 8;
    }
    return true;
}

// Finds where the data of a walked entry starting at `data` ends (`after`):
// by its sizes, or for an entry with a data descriptor by inflating it or by
// looking for a descriptor that agrees with what lies before it.
Walked walk_entry_data(Source& source, uint64_t data, bool sizes_known, Entry& e, uint64_t& after) {
    if ((e.flags & kuv::FLAG_DATA_DESCRIPTOR) == 0) {
        if (!sizes_known) return Walked::bad;
        if (source.size() - data < e.compressed_size) return Walked::cut;
        after = data + e.compressed_size;
        return Walked::found;
    }
    if ((e.flags & FLAG_ENCRYPTED) == 0 && e.method == kuv::METHOD_DEFLATE) {
        return walk_deflated(source, data, e, after);
    }
    return walk_to_descriptor(source, data, e, after);
}

}  // namespace

OpenStatus walk_local_headers(Source& source, Archive& archive, std::string& why) {
    namespace lf = kuv::local_field;
    uint64_t size = source.size();
    uint64_t pos = 0;
    if (!find_signature(source, 0, kuv::LOCAL_SIGNATURE, pos)) {
        why = "no end record: not a ZIP archive";
        return OpenStatus::not_an_archive;
    }
    ClaimedSpans taken;
    for (;;) {
        uint64_t next_search = pos + 1;
        uint8_t h[kuv::LOCAL_HEADER_SIZE];
        if (!source.read_at(pos, h, sizeof h)) {
            archive.unusable.emplace_back("(a local header)", CUT_OFF);
            break;
        }
        std::size_t name_length = get16(h + lf::NAME_LENGTH);
        std::size_t extra_length = get16(h + lf::EXTRA_LENGTH);
        uint64_t data = pos + kuv::LOCAL_HEADER_SIZE + name_length + extra_length;
        Entry e;
        e.name.assign(name_length, '\0');
        e.extra.assign(extra_length, 0);
        if (data > size ||
            !source.read_at(pos + kuv::LOCAL_HEADER_SIZE, e.name.data(), name_length) ||
            !source.read_at(pos + kuv::LOCAL_HEADER_SIZE + name_length, e.extra.data(),
                            extra_length)) {
            archive.unusable.emplace_back("(a local header)", CUT_OFF);
            break;
        }
        e.version_needed = get16(h + lf::VERSION_NEEDED);
        e.flags = get16(h + lf::FLAGS);
        e.stored_name = e.name;
        e.name = entry_name(e.stored_name, e.flags);
        e.method = get16(h + lf::METHOD);
        e.dos_time = get32(h + lf::DOS_TIME);
        e.crc = get32(h + lf::CRC);
        e.compressed_size = get32(h + lf::COMPRESSED_SIZE);
        e.uncompressed_size = get32(h + lf::UNCOMPRESSED_SIZE);
        e.header_offset = pos;
        const bool sizes_known = local_zip64_sizes(e);
        uint64_t after = data;
        Walked walked = walk_entry_data(source, data, sizes_known, e, after);
        if (walked == Walked::cut) {
            archive.unusable.emplace_back(e.name, CUT_OFF);
            break;
        }
        if (walked == Walked::found && taken.claim(pos, after)) {
            archive.entries.push_back(std::move(e));
            next_search = after;
        } else {
            archive.unusable.emplace_back(
                e.name, sizes_known ? "no data descriptor agrees with its data (damaged or cut off)"
                                    : "its ZIP64 extra field is too short for its sizes");
        }
        if (!find_signature(source, next_search, kuv::LOCAL_SIGNATURE, pos)) break;
    }
    archive.central_start = size;
    archive.walked = true;
    why = "no end record: the archive is cut or damaged";
    return OpenStatus::cut;
}

}  // namespace vurt
