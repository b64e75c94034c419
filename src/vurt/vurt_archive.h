// vurt's own reading of a ZIP archive (PKWARE's application note): the end
// record, the central directory and the local headers.  Independent of the
// archiver's reader on purpose, so that it is a second opinion on what the
// archiver writes.  Every size and offset from the file is checked against
// the bytes really present before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/record_layout.h"

namespace vurt {

// Random access to the archive's bytes.
class Source {
  public:
    virtual ~Source() = default;
    [[nodiscard]] virtual uint64_t size() const = 0;
    // Reads exactly `length` bytes at `offset`; false when they are not all
    // there or the read failed.
    [[nodiscard]] virtual bool read_at(uint64_t offset, void* buffer, std::size_t length) = 0;
};

// A source over an open file descriptor (not owned).
class FileSource : public Source {
  public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    [[nodiscard]] uint64_t size() const override { return size_; }
    [[nodiscard]] bool read_at(uint64_t offset, void* buffer, std::size_t length) override;

  private:
    int fd_;
    uint64_t size_;
};

// A source over bytes in memory (not owned).
class MemorySource : public Source {
  public:
    MemorySource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] uint64_t size() const override { return size_; }
    [[nodiscard]] bool read_at(uint64_t offset, void* buffer, std::size_t length) override;

  private:
    const uint8_t* data_;
    std::size_t size_;
};

// One entry as its central header describes it.
struct Entry {
    uint16_t version_made_by = 0;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dos_time = 0;  // time in the low word, date in the high word
    uint32_t crc = 0;
    // Sizes and offset in 64 bits: a ZIP64 extra field holds those whose
    // 32-bit fields are marked 0xFFFFFFFF.
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    uint64_t header_offset = 0;  // as recorded, before the preamble shift
    std::string stored_name;     // the name's bytes as the headers hold them
    // The name as shown, matched and extracted: the stored bytes, or, for a
    // name without the UTF-8 flag that is not valid UTF-8, those bytes read
    // as code page 437 and written in UTF-8.
    std::string name;
    std::vector<uint8_t> extra;
    std::string comment;
};

// Where an entry's data lies, as found from its local header.
struct DataPlace {
    uint64_t offset = 0;  // first byte of the entry data in the file
    uint16_t local_flags = 0;
    std::vector<uint8_t> local_extra;
    // The local header carries a ZIP64 block: its data descriptor, if any,
    // holds 64-bit sizes.
    bool zip64 = false;
};

// How opening an archive ended.
enum class OpenStatus {
    ok,
    not_an_archive,  // no end record and no local header: not a ZIP archive
    cut,             // no end record, but local headers: a cut or damaged
                     // archive, whose complete entries the walk found
    unsupported,     // a form this reader does not handle (several disks)
    damaged,         // an end record, but the structure behind it is broken
    read_error,      // the file could not be read
};

struct Archive {
    std::vector<Entry> entries;
    std::string comment;
    // Bytes by which every recorded offset must be shifted: data put in front
    // of an archive whose offsets count from its own start.
    uint64_t shift = 0;
    // Where the central directory really starts; entry data ends before it.
    uint64_t central_start = 0;
    // The archive has no end record: its entries come from walking the
    // local headers.
    bool walked = false;
    // For a cut archive: the entries the walk found but could not offer,
    // each with the reason (the one cut short by the end of the file last).
    std::vector<std::pair<std::string, std::string>> unusable;
    // What the file holds besides the archive the end record describes
    // (another end record, bytes behind the end record), in words; the test
    // reports them.
    std::vector<std::string> oddities;
};

// Reads the end record and the central directory.  The end record is the
// last one whose central directory checks out, of those whose comment ends
// the file first, then of those that leave bytes behind.  On failure `why`
// says what is wrong, in words for a message (about the first record tried).  Without an end record
// the local headers are walked from the first one: `cut` with `entries` holding those that are
// complete (their data and data descriptor all there), each described by its
// own local header (and descriptor).
[[nodiscard]] OpenStatus open_archive(Source& source, Archive& archive, std::string& why);

// Reads the local header of `entry` and checks it against the central header.
// False with `why` set when it is missing or disagrees.
[[nodiscard]] bool locate_data(Source& source, const Archive& archive, const Entry& entry,
                               DataPlace& place, std::string& why);

// The byte ranges of the file that entries have taken for their local header
// and data.  No two entries of a sound archive share bytes; entries that do
// can make a small file inflate to an output many times the sum of its data
// (every entry inflating the same stream), so a second claim is refused.
class ClaimedSpans {
  public:
    // Takes the bytes [begin, end); false, taking nothing, when any of them
    // is already taken.
    [[nodiscard]] bool claim(uint64_t begin, uint64_t end);

  private:
    std::map<uint64_t, uint64_t> spans_;  // begin -> end, disjoint
};

// The bytes an entry takes: from its local header to the end of its data.
[[nodiscard]] bool claim_entry(ClaimedSpans& spans, const Archive& archive, const Entry& entry,
                               const DataPlace& place, std::string& why);

// The flag bit that marks an encrypted entry.
inline constexpr uint16_t FLAG_ENCRYPTED = 0x0001;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
[[nodiscard]] bool is_utf8(const std::string& text);

// `text` read as code page 437 (the character set of MS-DOS), in UTF-8.
[[nodiscard]] std::string cp437_to_utf8(const std::string& text);

// The name to show and extract for the stored bytes `stored` under `flags`:
// as stored when flagged UTF-8, valid UTF-8, or made on a Unix host
// (`version_made_by` high byte 3: names there are bytes); else read as code
// page 437.
[[nodiscard]] std::string entry_name(const std::string& stored, uint16_t flags,
                                     uint16_t version_made_by = 0);

// The entry's method field as a method, to dispatch on: values that name
// no method known here fall out of a switch over it.
[[nodiscard]] inline kuv::CompressionMethod method_of(uint16_t method) {
    return static_cast<kuv::CompressionMethod>(method);
}

// True when the name denotes a directory.
[[nodiscard]] inline bool is_directory_name(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// The entry's modification time in seconds since 1970 from an NTFS time
// block (0x000A) in `extra`, else from an extended timestamp block (0x5455);
// false when there is neither.
[[nodiscard]] bool timestamp_from_extra(const std::vector<uint8_t>& extra, int64_t& seconds);

}  // namespace vurt
