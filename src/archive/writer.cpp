// Writing the four records of the archive (local header, data descriptor,
// central header, end record) as the ZIP application note lays them out, and
// copying an unchanged entry from the old archive into the new one.
#include "archive/writer.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "archive/data_check.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "fs/temp_files.h"

namespace kuv {

namespace {

// Writes `size` bytes; E_TEMP_FILE when fewer go out.
int write_block(const void* data, std::size_t size, std::FILE* out) {
    if (size == 0) return E_OK;
    return std::fwrite(data, 1, size, out) == size ? E_OK : E_TEMP_FILE;
}

// The name as recorded: name_length bytes of stored_name.
int write_name(const ArchiveEntry& entry, std::FILE* out) {
    if (entry.stored_name.size() < entry.name_length)
        internal_error("name length exceeds the stored name");
    return write_block(entry.stored_name.data(), entry.name_length, out);
}

int write_extra(const std::vector<uint8_t>& extra, uint16_t length, std::FILE* out) {
    if (length == 0) return E_OK;
    if (extra.size() < length) internal_error("extra length exceeds the extra field");
    return write_block(extra.data(), length, out);
}

}  // namespace

int write_local_header(const ArchiveEntry& entry, std::FILE* out) {
    std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
    put32(&h[local_field::SIGNATURE], LOCAL_SIGNATURE);
    put16(&h[local_field::VERSION_NEEDED], entry.version_needed);
    put16(&h[local_field::FLAGS], entry.local_flags);
    put16(&h[local_field::METHOD], entry.compression_method);
    put32(&h[local_field::DOS_TIME], entry.dos_time);
    put32(&h[local_field::CRC], entry.crc);
    put32(&h[local_field::COMPRESSED_SIZE], static_cast<uint32_t>(entry.compressed_size));
    put32(&h[local_field::UNCOMPRESSED_SIZE], static_cast<uint32_t>(entry.uncompressed_size));
    put16(&h[local_field::NAME_LENGTH], entry.name_length);
    put16(&h[local_field::EXTRA_LENGTH], entry.local_extra_length);
    if (int r = write_block(h.data(), h.size(), out)) return r;
    if (int r = write_name(entry, out)) return r;
    return write_extra(entry.local_extra, entry.local_extra_length, out);
}

int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out) {
    std::array<uint8_t, DESCRIPTOR_SIZE> d{};
    put32(&d[descriptor_field::SIGNATURE], DESCRIPTOR_SIGNATURE);
    put32(&d[descriptor_field::CRC], entry.crc);
    put32(&d[descriptor_field::COMPRESSED_SIZE], static_cast<uint32_t>(entry.compressed_size));
    put32(&d[descriptor_field::UNCOMPRESSED_SIZE], static_cast<uint32_t>(entry.uncompressed_size));
    return write_block(d.data(), d.size(), out);
}

namespace {

// The central extra field with the entry's current values written into the
// slots of its Zip64 block that the marked fields use (a copied entry whose
// local header moved gets its new offset there).  False when the block is
// missing or too short: the reader refuses such entries, so it cannot happen.
bool patch_zip64_block(const ArchiveEntry& entry, std::vector<uint8_t>& extra) {
    std::size_t size = 0;
    const uint8_t* found = find_zip64_block(extra, entry.central_extra_length, size);
    if (found == nullptr) return false;
    uint8_t* block = extra.data() + (found - extra.data());
    const uint64_t values[] = {entry.uncompressed_size, entry.compressed_size, entry.header_offset};
    const uint8_t bits[] = {ZIP64_MARKED_UNCOMPRESSED, ZIP64_MARKED_COMPRESSED,
                            ZIP64_MARKED_OFFSET};
    std::size_t used = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(entry.zip64_marked & bits[i])) continue;
        if (size - used < 8) return false;
        put64(block + used, values[i]);
        used += 8;
    }
    return true;
}

// A 32-bit header field: the marker when the Zip64 block holds the value.
uint32_t field32(const ArchiveEntry& entry, uint8_t bit, uint64_t value) {
    if (entry.zip64_marked & bit) return ZIP64_MARK;
    if (value > UINT32_MAX) internal_error("32-bit header field overflows");
    return static_cast<uint32_t>(value);
}

}  // namespace

int write_central_header(const ArchiveEntry& entry, std::FILE* out) {
    std::array<uint8_t, CENTRAL_HEADER_SIZE> h{};
    put32(&h[central_field::SIGNATURE], CENTRAL_SIGNATURE);
    put16(&h[central_field::VERSION_MADE_BY], entry.version_made_by);
    put16(&h[central_field::VERSION_NEEDED], entry.version_needed);
    put16(&h[central_field::FLAGS], entry.flags);
    put16(&h[central_field::METHOD], entry.compression_method);
    put32(&h[central_field::DOS_TIME], entry.dos_time);
    put32(&h[central_field::CRC], entry.crc);
    put32(&h[central_field::COMPRESSED_SIZE],
          field32(entry, ZIP64_MARKED_COMPRESSED, entry.compressed_size));
    put32(&h[central_field::UNCOMPRESSED_SIZE],
          field32(entry, ZIP64_MARKED_UNCOMPRESSED, entry.uncompressed_size));
    put16(&h[central_field::NAME_LENGTH], entry.name_length);
    put16(&h[central_field::EXTRA_LENGTH], entry.central_extra_length);
    put16(&h[central_field::COMMENT_LENGTH], entry.comment_length);
    put16(&h[central_field::DISK_START], entry.disk_start);
    put16(&h[central_field::INTERNAL_ATTRIBUTES], entry.internal_attributes);
    put32(&h[central_field::EXTERNAL_ATTRIBUTES], entry.external_attributes);
    put32(&h[central_field::HEADER_OFFSET],
          field32(entry, ZIP64_MARKED_OFFSET, entry.header_offset));
    if (int r = write_block(h.data(), h.size(), out)) return r;
    if (int r = write_name(entry, out)) return r;
    if (entry.zip64_marked &
        (ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED | ZIP64_MARKED_OFFSET)) {
        std::vector<uint8_t> extra = entry.central_extra;
        if (!patch_zip64_block(entry, extra)) internal_error("Zip64 block lost from the entry");
        if (int r = write_extra(extra, entry.central_extra_length, out)) return r;
    } else if (int r = write_extra(entry.central_extra, entry.central_extra_length, out)) {
        return r;
    }
    if (entry.comment_length != 0) {
        if (entry.comment.size() < entry.comment_length)
            internal_error("comment length exceeds the comment");
        return write_block(entry.comment.data(), entry.comment_length, out);
    }
    return E_OK;
}

int write_end_record(uint16_t count, uint32_t central_size, uint32_t central_start,
                     std::string_view comment, std::FILE* out) {
    if (comment.size() > UINT16_MAX) internal_error("archive comment longer than 65535 bytes");
    std::array<uint8_t, END_RECORD_SIZE> e{};
    put32(&e[end_field::SIGNATURE], END_SIGNATURE);
    put16(&e[end_field::THIS_DISK], 0);
    put16(&e[end_field::CENTRAL_DISK], 0);
    put16(&e[end_field::ENTRIES_ON_DISK], count);
    put16(&e[end_field::ENTRIES_TOTAL], count);
    put32(&e[end_field::CENTRAL_SIZE], central_size);
    put32(&e[end_field::CENTRAL_OFFSET], central_start);
    put16(&e[end_field::COMMENT_LENGTH], static_cast<uint16_t>(comment.size()));
    if (int r = write_block(e.data(), e.size(), out)) return r;
    return write_block(comment.data(), comment.size(), out);
}

namespace {

int seek_old_archive(std::FILE* in, uint64_t offset) {
    // The old archive is a regular file: a seek in it fails only for an I/O
    // error (an offset past its end is found by the copy that follows).
    if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) return E_READ_FAILED;
    return E_OK;
}

}  // namespace

int copy_entry(ArchiveEntry& entry, std::FILE* in, std::FILE* out, uint64_t& output_offset,
               int fix_mode) {
    // The size of the local header as it stands in the old archive.
    uint64_t n = LOCAL_HEADER_SIZE + uint64_t{entry.name_length} + entry.local_extra_length;

    if (fix_mode >= 2) {
        // -FF: the old local header is not trusted; it is written afresh from
        // the entry's fields and only the data are copied.
        uint64_t data_offset = entry.repair_data_offset != 0 ? entry.repair_data_offset
                                                             : uint64_t{entry.header_offset} + n;
        if (int r = seek_old_archive(in, data_offset)) return r;
        if (fix_mode >= 3) {
            // -FFF: the name ends at its first NUL byte.  A name that would
            // become empty keeps its length: no reader accepts an empty name.
            std::size_t nul = entry.stored_name.find('\0');
            if (nul != std::string::npos && nul != 0 && nul < entry.name_length) {
                entry.name_length = static_cast<uint16_t>(nul);
                n = LOCAL_HEADER_SIZE + uint64_t{entry.name_length} + entry.local_extra_length;
            }
        }
        if (uint64_t{output_offset} + n > UINT32_MAX) return E_TOO_BIG;
        if (write_local_header(entry, out) != E_OK) return E_TEMP_FILE;
        entry.header_offset = output_offset;
        output_offset += n;
        n = entry.compressed_size;
        if (entry.repair_inflate) {
            // The surviving part of a deflated entry cut short, written stored.
            if (uint64_t{output_offset} + n > UINT32_MAX) return E_TOO_BIG;
            output_offset += n;
            return copy_inflated_prefix(in, data_offset, entry.uncompressed_size, entry.crc, out);
        }
    } else {
        if (int r = seek_old_archive(in, entry.header_offset)) return r;
        entry.header_offset = output_offset;
        n += entry.compressed_size;
    }
    if (entry.local_flags & FLAG_DATA_DESCRIPTOR) {
        // Copied as it stands: 8-byte sizes when the entry has Zip64 fields.
        bool wide = fix_mode < 2 &&
                    (entry.local_zip64 ||
                     (entry.zip64_marked & (ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED)));
        n += wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE;
    }

    // The new archive's offsets are 32-bit: an entry that would end beyond
    // them cannot be recorded.
    if (uint64_t{output_offset} + n > UINT32_MAX) return E_TOO_BIG;
    output_offset += n;

    uint64_t copied = 0;
    if (int r = fcopy(in, out, static_cast<uint32_t>(n), &copied)) return r;
    // Everything counted must have been copied, or the offsets written later
    // would not match the archive.
    return copied == n ? E_OK : E_UNEXPECTED_END;
}

}  // namespace kuv
