// The in-memory archive entry, the run-wide state of the archive being read
// and written, the byte layouts of the four ZIP records (PKWARE's application
// note), little-endian helpers, and the reading of Unix times from extra
// fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace kuv {

// MS-DOS date (high 16 bits) and time (low 16 bits); compares chronologically
// as an unsigned number; 0 means no time.
using DosDateTime = uint32_t;

// Calendar times in seconds since 1970-01-01 00:00 UTC.  Kept in 64 bits in
// memory; the extended-timestamp field stores signed 32-bit values.
struct FileTimes {
    int64_t access = 0;
    int64_t modification = 0;
    int64_t status_change = 0;
};

// Record signatures and the sizes of the fixed parts of the records.
inline constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50;          // PK 03 04
inline constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;        // PK 01 02
inline constexpr uint32_t END_SIGNATURE = 0x06054b50;            // PK 05 06
inline constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;     // PK 07 08
inline constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;  // PK 06 07
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t DESCRIPTOR_SIZE = 16;

// Field offsets of the local header.
namespace local_field {
inline constexpr std::size_t SIGNATURE = 0, VERSION_NEEDED = 4, FLAGS = 6, METHOD = 8,
                             DOS_TIME = 10, CRC = 14, COMPRESSED_SIZE = 18, UNCOMPRESSED_SIZE = 22,
                             NAME_LENGTH = 26, EXTRA_LENGTH = 28;
}
// Field offsets of the central header.
namespace central_field {
inline constexpr std::size_t SIGNATURE = 0, VERSION_MADE_BY = 4, VERSION_NEEDED = 6, FLAGS = 8,
                             METHOD = 10, DOS_TIME = 12, CRC = 16, COMPRESSED_SIZE = 20,
                             UNCOMPRESSED_SIZE = 24, NAME_LENGTH = 28, EXTRA_LENGTH = 30,
                             COMMENT_LENGTH = 32, DISK_START = 34, INTERNAL_ATTRIBUTES = 36,
                             EXTERNAL_ATTRIBUTES = 38, HEADER_OFFSET = 42;
}
// Field offsets of the end record.
namespace end_field {
inline constexpr std::size_t SIGNATURE = 0, THIS_DISK = 4, CENTRAL_DISK = 6, ENTRIES_ON_DISK = 8,
                             ENTRIES_TOTAL = 10, CENTRAL_SIZE = 12, CENTRAL_OFFSET = 16,
                             COMMENT_LENGTH = 20;
}
// Field offsets of the data descriptor.
namespace descriptor_field {
inline constexpr std::size_t SIGNATURE = 0, CRC = 4, COMPRESSED_SIZE = 8, UNCOMPRESSED_SIZE = 12;
}

static_assert(local_field::EXTRA_LENGTH + 2 == LOCAL_HEADER_SIZE);
static_assert(central_field::HEADER_OFFSET + 4 == CENTRAL_HEADER_SIZE);
static_assert(end_field::COMMENT_LENGTH + 2 == END_RECORD_SIZE);
static_assert(descriptor_field::UNCOMPRESSED_SIZE + 4 == DESCRIPTOR_SIZE);

// Extra-field block ids.
inline constexpr uint16_t EXTRA_TIMESTAMP = 0x5455;  // 'U' 'T'
inline constexpr uint16_t EXTRA_UNIX_OLD = 0x5855;   // 'U' 'X'
inline constexpr uint16_t EXTRA_UNIX_IDS = 0x7855;   // 'U' 'x'
inline constexpr uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::size_t TIMESTAMP_FIELD_SIZE = 9;

// Flag bits of the general-purpose flag word.
inline constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;

// Values recorded in new entries' headers: host 0 (MS-DOS), format 2.3; 2.0
// with -k.
inline constexpr uint16_t VERSION_MADE_BY = 23;
inline constexpr uint16_t VERSION_MADE_BY_DOS_NAMES = 20;
inline constexpr uint16_t VERSION_NEEDED_STORE = 10;
inline constexpr uint16_t VERSION_NEEDED_DEFLATE = 20;

// Little-endian access, byte by byte whatever the host.
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// One entry of the archive, read from the existing archive or made for a new
// file.  Texts are owned.  The "same buffer" facts of the format's readers are
// kept as flags: `extra_shared` (the local extra field is the very buffer of
// the central one; both vectors then hold the same bytes) and
// `disk_name_from_archive` (the disk name is still the display name that came
// from the archive, not a path the run found on disk).
struct ArchiveEntry {
    uint16_t version_made_by = 0;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t compression_method = 0;
    DosDateTime dos_time = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint16_t name_length = 0;
    uint16_t local_extra_length = 0;
    uint16_t central_extra_length = 0;
    uint16_t comment_length = 0;
    uint16_t disk_start = 0;
    uint16_t internal_attributes = 0;
    uint16_t local_flags = 0;
    uint32_t external_attributes = 0;
    uint32_t header_offset = 0;

    std::string disk_name;
    bool disk_name_from_archive = false;
    std::vector<uint8_t> local_extra;
    std::vector<uint8_t> central_extra;
    bool extra_shared = false;
    std::string comment;  // comment_length bytes, not terminated on disk
    std::string stored_name;
    std::string display_name;
    bool is_volume_label = false;

    int16_t selection = 0;  // 0 copy, 1 act on (replace or delete), 2 copy and ask a comment
    int16_t delete_on_move = 0;
    int16_t dos_only = 0;
    // Reading the file failed while it was compressed: the entry is the old
    // one, copied as it was, and -m must not delete the file.
    bool read_failed = false;
};

// The run-wide state of the archive: the existing archive's entries as read
// (new entries are appended), the lookup index, and the offsets.
struct ArchiveState {
    std::list<ArchiveEntry> entry_list;
    // The entries read, sorted by stored name (see archive/lookup.h); serves
    // only while the list is as the reader left it.
    std::vector<ArchiveEntry*> sorted_entries;
    uint32_t preamble_length = 0;
    uint32_t central_offset = 0;
    std::string archive_comment;  // archive_comment_length is its size
    // Where the next byte of the archive being written goes.
    uint32_t output_offset = 0;
};

extern ArchiveState archive_state;

// Number of records in entry_list.
inline std::size_t entry_count() {
    return archive_state.entry_list.size();
}

// True when a local header (its fixed 30 bytes) keeps its sizes in a Zip64
// block of its extra field: the block is there and the header's own sizes are
// placeholders, or a descriptor follows, which then holds 8-byte sizes.  Such
// an entry can be neither stepped over nor recorded with 32-bit sizes.
[[nodiscard]] bool sizes_in_zip64_block(const uint8_t* local_header,
                                        const std::vector<uint8_t>& local_extra);

// Scans an extra field for Unix times.  `central` tells that the area is a
// central extra field (only the modification time is taken there).  Fills
// `times` (may be null) and returns bit 0 for the modification time, bit 1 for
// the access time, bit 2 for the third (creation) time, which goes into
// status_change.  Truncated blocks are ignored; times are read as signed
// 32-bit values.
[[nodiscard]] unsigned scan_extra_times(const uint8_t* area, std::size_t length, bool central,
                                        FileTimes* times);

// The Unix times of an entry from its extra fields: 0 at once while TZ is not
// known; else the scan of the local extra field, or, when that gives nothing,
// of a distinct central extra field.
[[nodiscard]] unsigned entry_unix_times(const ArchiveEntry& entry, FileTimes& times);

}  // namespace kuv
