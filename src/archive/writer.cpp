// Writing the four records of the archive (local header, data descriptor,
// central header, end record) as the ZIP application note lays them out, and
// copying an unchanged entry from the old archive into the new one.
#include "archive/writer.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
    if (entry.stored_name().size() < entry.name_length)
        internal_error("name length exceeds the stored name");
    return write_block(entry.stored_name().data(), entry.name_length, out);
}

int write_extra(ExtraBytes extra, uint16_t length, std::FILE* out) {
    if (length == 0) return E_OK;
    if (extra.size() < length) internal_error("extra length exceeds the extra field");
    return write_block(extra.data(), length, out);
}

}  // namespace

namespace {

// The bytes a Zip64 block of the extra field takes in front of its data.
constexpr std::size_t EXTRA_BLOCK_HEADER = 4;

bool fits32(uint64_t value) {
    return value < ZIP64_MARK;
}

// A 32-bit size or offset that is known to fit; never a wrapped number.
uint32_t narrow32(uint64_t value) {
    if (!fits32(value)) internal_error("32-bit header field overflows");
    return static_cast<uint32_t>(value);
}

// The local Zip64 block of the entry's local extra field, with room for both
// sizes, as an offset into the field; npos when there is none.
std::size_t local_zip64_position(const ArchiveEntry& entry) {
    std::size_t size = 0;
    const uint8_t* block = find_zip64_block(entry.local_extra(), entry.local_extra_length, size);
    if (block == nullptr || size < 16) return std::string::npos;
    return static_cast<std::size_t>(block - entry.local_extra().data());
}

}  // namespace

int write_local_header(const ArchiveEntry& entry, std::FILE* out) {
    const std::size_t zip64_at = local_zip64_position(entry);
    const bool wide =
        !fits32(entry.compressed_size) || !fits32(entry.uncompressed_size) || entry.local_zip64;
    const bool marked = wide && zip64_at != std::string::npos;
    std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
    put32(&h[local_field::SIGNATURE], LOCAL_SIGNATURE);
    put16(&h[local_field::VERSION_NEEDED], entry.version_needed);
    put16(&h[local_field::FLAGS], entry.local_flags);
    put16(&h[local_field::METHOD], entry.compression_method);
    put32(&h[local_field::DOS_TIME], entry.dos_time);
    put32(&h[local_field::CRC], entry.crc);
    put32(&h[local_field::COMPRESSED_SIZE], marked ? ZIP64_MARK : narrow32(entry.compressed_size));
    put32(&h[local_field::UNCOMPRESSED_SIZE],
          marked ? ZIP64_MARK : narrow32(entry.uncompressed_size));
    put16(&h[local_field::NAME_LENGTH], entry.name_length);
    put16(&h[local_field::EXTRA_LENGTH], entry.local_extra_length);
    if (int r = write_block(h.data(), h.size(), out)) return r;
    if (int r = write_name(entry, out)) return r;
    if (zip64_at == std::string::npos) {
        return write_extra(entry.local_extra(), entry.local_extra_length, out);
    }
    std::vector<uint8_t> extra = entry.local_extra().copy();
    put64(&extra[zip64_at], entry.uncompressed_size);
    put64(&extra[zip64_at + 8], entry.compressed_size);
    return write_extra(extra, entry.local_extra_length, out);
}

std::size_t data_descriptor_size(const ArchiveEntry& entry) {
    const bool wide =
        entry.local_zip64 || !fits32(entry.compressed_size) || !fits32(entry.uncompressed_size);
    return wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE;
}

int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out) {
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> d{};
    const std::size_t size = data_descriptor_size(entry);
    put32(&d[descriptor_field::SIGNATURE], DESCRIPTOR_SIGNATURE);
    put32(&d[descriptor_field::CRC], entry.crc);
    if (size == ZIP64_DESCRIPTOR_SIZE) {
        put64(&d[8], entry.compressed_size);
        put64(&d[16], entry.uncompressed_size);
    } else {
        put32(&d[descriptor_field::COMPRESSED_SIZE], narrow32(entry.compressed_size));
        put32(&d[descriptor_field::UNCOMPRESSED_SIZE], narrow32(entry.uncompressed_size));
    }
    return write_block(d.data(), size, out);
}

namespace {

// Removes the first Zip64 block from the first `length` bytes of `extra`;
// returns the new length.
std::size_t remove_zip64_block(std::vector<uint8_t>& extra, std::size_t length) {
    length = std::min(length, extra.size());
    std::size_t pos = 0;
    while (length - pos >= EXTRA_BLOCK_HEADER) {
        std::size_t block = get16(&extra[pos + 2]);
        if (block > length - pos - EXTRA_BLOCK_HEADER) break;
        if (get16(&extra[pos]) == EXTRA_ZIP64) {
            const auto first = extra.begin() + static_cast<std::ptrdiff_t>(pos);
            extra.erase(first, first + static_cast<std::ptrdiff_t>(EXTRA_BLOCK_HEADER + block));
            return length - EXTRA_BLOCK_HEADER - block;
        }
        pos += EXTRA_BLOCK_HEADER + block;
    }
    return length;
}

// Puts a Zip64 block of `data_size` zero bytes in front of the first
// `length` bytes of `extra` (the rest is dropped); returns the new length.
std::size_t insert_zip64_block(std::vector<uint8_t>& extra, std::size_t length,
                               std::size_t data_size) {
    extra.resize(length);
    std::vector<uint8_t> block(EXTRA_BLOCK_HEADER + data_size);
    put16(&block[0], EXTRA_ZIP64);
    put16(&block[2], static_cast<uint16_t>(data_size));
    extra.insert(extra.begin(), block.begin(), block.end());
    return extra.size();
}

}  // namespace

int prepare_central_zip64(ArchiveEntry& entry) {
    uint8_t marked = entry.zip64_marked;
    if (!fits32(entry.uncompressed_size)) marked |= ZIP64_MARKED_UNCOMPRESSED;
    if (!fits32(entry.compressed_size)) marked |= ZIP64_MARKED_COMPRESSED;
    if (!fits32(entry.header_offset)) marked |= ZIP64_MARKED_OFFSET;
    if (marked == entry.zip64_marked) return E_OK;

    // The block is made anew with every marked field, in order.
    std::size_t data_size = 0;
    for (uint8_t bit : {ZIP64_MARKED_UNCOMPRESSED, ZIP64_MARKED_COMPRESSED, ZIP64_MARKED_OFFSET}) {
        if (marked & bit) data_size += 8;
    }
    // A disk number the old block held stays behind the other values.
    uint32_t disk = 0;
    if (marked & ZIP64_MARKED_DISK) {
        std::size_t size = 0;
        const uint8_t* old =
            find_zip64_block(entry.central_extra(), entry.central_extra_length, size);
        std::size_t before = 0;
        for (uint8_t bit :
             {ZIP64_MARKED_UNCOMPRESSED, ZIP64_MARKED_COMPRESSED, ZIP64_MARKED_OFFSET}) {
            if (entry.zip64_marked & bit) before += 8;
        }
        if (old != nullptr && size >= before + 4) disk = get32(old + before);
        data_size += 4;
    }
    std::vector<uint8_t> extra = entry.central_extra().copy();
    std::size_t length = remove_zip64_block(extra, entry.central_extra_length);
    if (length + EXTRA_BLOCK_HEADER + data_size > UINT16_MAX) return E_TOO_BIG;
    length = insert_zip64_block(extra, length, data_size);
    if (marked & ZIP64_MARKED_DISK) put32(&extra[EXTRA_BLOCK_HEADER + data_size - 4], disk);
    entry.set_central_extra(extra);
    entry.central_extra_length = static_cast<uint16_t>(length);
    entry.extra_shared = false;
    entry.zip64_marked = marked;
    entry.version_needed = std::max(entry.version_needed, VERSION_NEEDED_ZIP64);
    return E_OK;
}

int prepare_local_zip64(ArchiveEntry& entry) {
    if (fits32(entry.compressed_size) && fits32(entry.uncompressed_size)) return E_OK;
    if (local_zip64_position(entry) != std::string::npos) {
        entry.local_zip64 = true;
        return E_OK;
    }
    std::vector<uint8_t> extra = entry.local_extra().copy();
    std::size_t length = remove_zip64_block(extra, entry.local_extra_length);
    if (length + EXTRA_BLOCK_HEADER + 16 > UINT16_MAX) return E_TOO_BIG;
    length = insert_zip64_block(extra, length, 16);
    entry.set_local_extra(extra);
    entry.local_extra_length = static_cast<uint16_t>(length);
    entry.extra_shared = false;
    entry.local_zip64 = true;
    entry.version_needed = std::max(entry.version_needed, VERSION_NEEDED_ZIP64);
    return E_OK;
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
    return narrow32(value);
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
        std::vector<uint8_t> extra = entry.central_extra().copy();
        if (!patch_zip64_block(entry, extra)) internal_error("Zip64 block lost from the entry");
        if (int r = write_extra(extra, entry.central_extra_length, out)) return r;
    } else if (int r = write_extra(entry.central_extra(), entry.central_extra_length, out)) {
        return r;
    }
    if (entry.comment_length != 0) {
        if (entry.comment().size() < entry.comment_length)
            internal_error("comment length exceeds the comment");
        return write_block(entry.comment().data(), entry.comment_length, out);
    }
    return E_OK;
}

bool needs_zip64_end(uint64_t count, uint64_t central_size, uint64_t central_start) {
    return count > MAX_ENTRIES || !fits32(central_size) || !fits32(central_start);
}

uint64_t end_records_size(uint64_t count, uint64_t central_size, uint64_t central_start,
                          std::size_t comment_size) {
    uint64_t size = END_RECORD_SIZE + uint64_t{comment_size};
    if (needs_zip64_end(count, central_size, central_start)) {
        size += ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE;
    }
    return size;
}

int write_end_record(uint64_t count, uint64_t central_size, uint64_t central_start,
                     std::string_view comment, std::FILE* out) {
    if (comment.size() > UINT16_MAX) internal_error("archive comment longer than 65535 bytes");
    if (needs_zip64_end(count, central_size, central_start)) {
        std::array<uint8_t, ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE> z{};
        put32(&z[0], ZIP64_END_SIGNATURE);
        put64(&z[4], ZIP64_END_SIZE - 12);  // the bytes after this field
        put16(&z[12],
              static_cast<uint16_t>((VERSION_MADE_BY_UNIX & 0xFF00) | VERSION_NEEDED_ZIP64));
        put16(&z[14], VERSION_NEEDED_ZIP64);
        put32(&z[16], 0);  // this disk
        put32(&z[20], 0);  // the disk where the central directory starts
        put64(&z[24], count);
        put64(&z[32], count);
        put64(&z[40], central_size);
        put64(&z[48], central_start);
        uint8_t* locator = &z[ZIP64_END_SIZE];
        put32(locator, ZIP64_LOCATOR_SIGNATURE);
        put32(locator + 4, 0);  // the disk holding the Zip64 end record
        put64(locator + 8, central_start + central_size);
        put32(locator + 16, 1);  // disks in all
        if (int r = write_block(z.data(), z.size(), out)) return r;
    }
    const uint16_t count16 = count > MAX_ENTRIES ? ZIP64_MARK16 : static_cast<uint16_t>(count);
    std::array<uint8_t, END_RECORD_SIZE> e{};
    put32(&e[end_field::SIGNATURE], END_SIGNATURE);
    put16(&e[end_field::THIS_DISK], 0);
    put16(&e[end_field::CENTRAL_DISK], 0);
    put16(&e[end_field::ENTRIES_ON_DISK], count16);
    put16(&e[end_field::ENTRIES_TOTAL], count16);
    put32(&e[end_field::CENTRAL_SIZE],
          fits32(central_size) ? static_cast<uint32_t>(central_size) : ZIP64_MARK);
    put32(&e[end_field::CENTRAL_OFFSET],
          fits32(central_start) ? static_cast<uint32_t>(central_start) : ZIP64_MARK);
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
    // The descriptor as it stands: 8-byte sizes when the entry has Zip64
    // fields (the reader's own rule).
    const bool wide_descriptor =
        entry.local_zip64 ||
        (entry.zip64_marked & (ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED)) != 0;

    if (fix_mode >= 2) {
        // -FF: the old local header is not trusted; it is written afresh from
        // the entry's fields and only the data are copied.
        uint64_t data_offset =
            entry.repair_data_offset() != 0 ? entry.repair_data_offset() : entry.header_offset + n;
        if (int r = seek_old_archive(in, data_offset)) return r;
        if (fix_mode >= 3) {
            // -FFF: the name ends at its first NUL byte.  A name that would
            // become empty keeps its length: no reader accepts an empty name.
            std::size_t nul = entry.stored_name().find('\0');
            if (nul != std::string::npos && nul != 0 && nul < entry.name_length) {
                entry.name_length = static_cast<uint16_t>(nul);
            }
        }
        // Sizes past 32 bits need the local Zip64 block.
        if (int r = prepare_local_zip64(entry)) return r;
        n = LOCAL_HEADER_SIZE + uint64_t{entry.name_length} + entry.local_extra_length;
        if (write_local_header(entry, out) != E_OK) return E_TEMP_FILE;
        entry.header_offset = output_offset;
        output_offset += n;
        n = entry.compressed_size;
        if (entry.repair_inflate) {
            // The surviving part of a deflated entry cut short, written stored.
            output_offset += n;
            return copy_inflated_prefix(in, data_offset, entry.uncompressed_size, entry.crc, out);
        }
        if (entry.local_flags & FLAG_DATA_DESCRIPTOR) {
            // The descriptor is written afresh too, in the width the new
            // local header calls for.
            uint64_t copied = 0;
            if (int r = fcopy(in, out, n, &copied)) return r;
            if (copied != n) return E_UNEXPECTED_END;
            if (write_data_descriptor(entry, out) != E_OK) return E_TEMP_FILE;
            output_offset += n + data_descriptor_size(entry);
            return E_OK;
        }
    } else {
        if (int r = seek_old_archive(in, entry.header_offset)) return r;
        entry.header_offset = output_offset;
        n += entry.compressed_size;
        if (entry.local_flags & FLAG_DATA_DESCRIPTOR) {
            n += wide_descriptor ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE;
        }
    }
    output_offset += n;

    uint64_t copied = 0;
    if (int r = fcopy(in, out, n, &copied)) return r;
    // Everything counted must have been copied, or the offsets written later
    // would not match the archive.
    return copied == n ? E_OK : E_UNEXPECTED_END;
}

}  // namespace kuv
