// The byte layouts of the four ZIP records (PKWARE's application note): the
// signatures, fixed sizes and field offsets, the extra-field ids and flag bits
// that matter here, and little-endian helpers.  Constants and inline helpers
// only, so that the extractor can share them without the archiver's code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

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

// The Zip64 end-record locator stands this many bytes before the end record.
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;  // PK 06 06
// The Zip64 end record without its extensible data; its size field counts
// the bytes after the first 12.
inline constexpr std::size_t ZIP64_END_SIZE = 56;
inline constexpr std::size_t ZIP64_DESCRIPTOR_SIZE = 24;
// The values 32-bit and 16-bit fields hold when the real value is in a Zip64
// record or extra field.
inline constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;
inline constexpr uint16_t ZIP64_MARK16 = 0xFFFF;
// Which central header fields are marked, in the order their values follow
// one another in the Zip64 extra field.
inline constexpr uint8_t ZIP64_MARKED_UNCOMPRESSED = 1, ZIP64_MARKED_COMPRESSED = 2,
                         ZIP64_MARKED_OFFSET = 4, ZIP64_MARKED_DISK = 8;
// Version needed by an entry with Zip64 fields.
inline constexpr uint16_t VERSION_NEEDED_ZIP64 = 45;

// The format's limit: the entry counts of the end record are 16-bit.
inline constexpr std::size_t MAX_ENTRIES = 65535;

// Compression methods written and read here, as the headers number them.
// Unscoped, so that they compare with a header's 16-bit method field.
enum CompressionMethod : uint16_t { METHOD_STORE = 0, METHOD_DEFLATE = 8 };
// True for the methods whose data this program writes and can check.
constexpr bool is_known_method(uint16_t method) {
    return method == METHOD_STORE || method == METHOD_DEFLATE;
}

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
// Field offsets of the data descriptor with 8-byte sizes (Zip64).
namespace zip64_descriptor_field {
inline constexpr std::size_t SIGNATURE = 0, CRC = 4, COMPRESSED_SIZE = 8, UNCOMPRESSED_SIZE = 16;
}

static_assert(local_field::EXTRA_LENGTH + 2 == LOCAL_HEADER_SIZE);
static_assert(central_field::HEADER_OFFSET + 4 == CENTRAL_HEADER_SIZE);
static_assert(end_field::COMMENT_LENGTH + 2 == END_RECORD_SIZE);
static_assert(descriptor_field::UNCOMPRESSED_SIZE + 4 == DESCRIPTOR_SIZE);
static_assert(zip64_descriptor_field::UNCOMPRESSED_SIZE + 8 == ZIP64_DESCRIPTOR_SIZE);

// Extra-field block ids.
inline constexpr uint16_t EXTRA_TIMESTAMP = 0x5455;  // 'U' 'T'
inline constexpr uint16_t EXTRA_UNIX_OLD = 0x5855;   // 'U' 'X'
inline constexpr uint16_t EXTRA_UNIX_IDS = 0x7855;   // 'U' 'x'
inline constexpr uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::size_t TIMESTAMP_FIELD_SIZE = 9;

// Flag bits of the general-purpose flag word.
inline constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
inline constexpr uint16_t FLAG_UTF8 = 0x0800;  // name (and comment) are UTF-8

// Version made by.  New entries: host 3 (Unix), format 2.3, with the file's
// mode in the high 16 bits of the external attributes; 2.0 with -k (MS-DOS
// attribute byte only).  Entries of the recovery scan and the volume label:
// host 0 (MS-DOS), format 2.3.
inline constexpr uint16_t VERSION_MADE_BY_UNIX = 0x0317;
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
inline uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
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
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace kuv
