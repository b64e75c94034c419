/*
 * Writes an entry's local header, either before its data or once the data's sums are known.
 * version_needed_for picks the version from Zip64 need and method. reserve_local_zip64 must run
 * before the open header is written: it adds a Zip64 block to the local extra field so that 64-bit
 * sizes have room later. complete_local_header then either appends a data descriptor or rewrites
 * the header and moves the stream to the entry's end, reporting where the next entry begins.
 */
#include "archive/entry_header.h"

#include <sys/types.h>

#include <vector>

#include "archive/record_layout.h"
#include "archive/writer.h"
#include "common/errors.h"

namespace kuv {

uint16_t version_needed_for(const ArchiveEntry& entry, uint16_t method) {
    // A local Zip64 block or any value past 32 bits calls for the Zip64 version, whatever the
    // method.
    if (entry.local_zip64 || needs_zip64(entry.header_offset) ||
        needs_zip64(entry.compressed_size) || needs_zip64(entry.uncompressed_size)) {
        return VERSION_NEEDED_ZIP64;
    }
    return method == METHOD_STORE ? VERSION_NEEDED_STORE : VERSION_NEEDED_DEFLATE;
}

uint64_t local_header_size(const ArchiveEntry& entry) {
    // These are the lengths held in the header fields, not the sizes of the texts, so they must be
    // set before the header is sized.
    return LOCAL_HEADER_SIZE + entry.name_length + uint64_t{entry.local_extra_length};
}

bool reserve_local_zip64(ArchiveEntry& entry, uint64_t file_size, bool output_seekable) {
    if (!needs_zip64(file_size)) return false;
    // 20 bytes: the id and a length of 16, then two 8-byte sizes left zero until the header is
    // rewritten.
    std::vector<uint8_t> block(20);
    put16(&block[0], EXTRA_ZIP64);
    put16(&block[2], 16);
    std::vector<uint8_t> central = entry.central_extra().copy();
    // The central field is cut or padded to its recorded length, so the local field holds exactly
    // those bytes with the block behind them.
    central.resize(entry.central_extra_length);
    std::vector<uint8_t> local = central;
    local.insert(local.end(), block.begin(), block.end());
    entry.set_extra_fields(central, local);
    entry.local_extra_length = static_cast<uint16_t>(local.size());
    entry.extra_shared = false;
    // An unseekable output cannot rewrite the header, so the block stays in the local header and
    // the descriptor then holds 8-byte sizes.
    if (!output_seekable) entry.local_zip64 = true;
    return true;
}

int write_open_local_header(ArchiveEntry& entry, std::FILE* out, uint64_t offset) {
    entry.header_offset = offset;
    entry.version_needed = version_needed_for(entry, entry.compression_method);
    return write_local_header(entry, out);
}

int write_closed_local_header(ArchiveEntry& entry, std::FILE* out, uint64_t offset,
                              const DataSums& sums, uint16_t method) {
    entry.header_offset = offset;
    entry.crc = sums.crc;
    entry.compressed_size = sums.compressed;
    entry.uncompressed_size = sums.uncompressed;
    entry.compression_method = method;
    entry.local_zip64 = false;
    // The sums now stand in the header, so the descriptor bit goes; the local flags copy the flags
    // so the central header repeats them.
    entry.flags = static_cast<uint16_t>(entry.flags & ~FLAG_DATA_DESCRIPTOR);
    entry.local_flags = entry.flags;
    entry.version_needed = version_needed_for(entry, method);
    return write_local_header(entry, out);
}

namespace {

// The header of an entry whose sizes passed 32 bits with no Zip64 block to
// hold them: it becomes the header of an entry with a descriptor, and a
// 24-byte descriptor follows the data.
int rewrite_with_late_descriptor(ArchiveEntry& entry, std::FILE* out, uint64_t entry_end,
                                 uint64_t& next_offset) {
    entry.flags = static_cast<uint16_t>(entry.flags | FLAG_DATA_DESCRIPTOR);
    entry.local_flags = entry.flags;
    // The copy writes zero CRC and sizes into the header, while the entry keeps the true values
    // for the descriptor and the central header.
    ArchiveEntry header = entry;  // the local header of a streamed entry
    header.crc = 0;
    header.compressed_size = 0;
    header.uncompressed_size = 0;
    if (int r = write_local_header(header, out); r != E_OK) return r;
    if (fseeko(out, static_cast<off_t>(entry_end), SEEK_SET) != 0) return E_WRITE_FAILED;
    if (int r = write_data_descriptor(entry, out); r != E_OK) return r;
    next_offset = entry_end + data_descriptor_size(entry);
    return E_OK;
}

}  // namespace

int complete_local_header(ArchiveEntry& entry, std::FILE* out, const DataSums& sums,
                          uint16_t final_method, bool rewrite, bool zip64_reserved,
                          uint64_t entry_end, uint64_t& next_offset) {
    entry.crc = sums.crc;
    entry.compressed_size = sums.compressed;
    entry.uncompressed_size = sums.uncompressed;
    next_offset = entry_end;
    // Without a rewrite the streamed header stays as written and a descriptor behind the data
    // carries the sums.
    if (!rewrite) {
        entry.version_needed = version_needed_for(entry, final_method);
        if (int r = write_data_descriptor(entry, out); r != E_OK) return r;
        next_offset = entry_end + data_descriptor_size(entry);
        // The central header repeats the local flags: no level bits.
        entry.flags = entry.local_flags;
        return E_OK;
    }
    const bool sizes_wide = needs_zip64(sums.compressed) || needs_zip64(sums.uncompressed);
    entry.compression_method = final_method;
    // A reserved block that the sizes do not need keeps them beside the
    // header's own fields, which hold them too.
    entry.local_zip64 = sizes_wide && zip64_reserved;
    entry.version_needed = version_needed_for(entry, final_method);
    // Sizes past 32 bits with no reserved block cannot fit the header, so it is turned into a
    // descriptor header instead.
    if (sizes_wide && !zip64_reserved) {
        return rewrite_with_late_descriptor(entry, out, entry_end, next_offset);
    }
    entry.flags = static_cast<uint16_t>(entry.flags & ~FLAG_DATA_DESCRIPTOR);
    entry.local_flags = entry.flags;
    if (int r = write_local_header(entry, out); r != E_OK) return r;
    // Moving back to the end writes the rewritten header out first.
    if (fseeko(out, static_cast<off_t>(entry_end), SEEK_SET) != 0) return E_WRITE_FAILED;
    return E_OK;
}

}  // namespace kuv
