// The in-memory archive entry and the state of the archive being read and
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dos_time.h"

namespace kuv {

// What the run does with an entry: copy it as it is, act on it (replace it
// with its file, or delete it), or copy it and ask for its comment (-c).
enum class EntrySelection : int16_t { copy = 0, act_on = 1, copy_and_comment = 2 };

// A text that is most often empty (an entry's comment), kept out of line:
// it takes 8 bytes of the entry where a std::string takes 32.  Copies copy
// the text.
class RareText {
  public:
    RareText() = default;
    RareText(const RareText& other) { *this = other; }
    RareText(RareText&&) noexcept = default;
    ~RareText() = default;
    RareText& operator=(const RareText& other) {
        if (this != &other)
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    RareText& operator=(RareText&&) noexcept = default;
    RareText& operator=(std::string text) {
        text_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
        return *this;
    }

    [[nodiscard]] const std::string& str() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    [[nodiscard]] std::size_t size() const { return str().size(); }
    [[nodiscard]] const char* data() const { return str().data(); }

  private:
    std::unique_ptr<std::string> text_;
};

// One entry of the archive, read from the existing archive or made for a new
// file.  Texts are owned.  The "same buffer" facts of the format's readers are
// kept as flags: `extra_shared` (the local extra field is the very buffer of
// the central one; both vectors then hold the same bytes) and
// `disk_name_from_archive` (the disk name is still the display name that came
// from the archive, not a path the run found on disk).
struct ArchiveEntry {
    // The fields are ordered by size, so that no padding falls between them:
    // an archive of a million entries keeps a million of these.
    uint16_t version_made_by = 0;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t compression_method = 0;
    DosDateTime dos_time = 0;
    uint32_t crc = 0;
    // Sizes and the local header offset are 64-bit: a Zip64 extra field
    // (0x0001) holds them where the 32-bit header fields hold 0xFFFFFFFF.
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint16_t name_length = 0;
    uint16_t local_extra_length = 0;
    uint16_t central_extra_length = 0;
    uint16_t comment_length = 0;
    uint16_t disk_start = 0;
    uint16_t internal_attributes = 0;
    uint16_t local_flags = 0;
    EntrySelection selection = EntrySelection::copy;
    uint32_t external_attributes = 0;
    int16_t delete_on_move = 0;
    int16_t dos_only = 0;
    uint64_t header_offset = 0;
    // Set by the -FF repair: where the entry's data begin in the old archive
    // (0: right behind the local header as it stands), and whether they are
    // the surviving part of a deflated entry cut short (repair_inflate
    // below), which the copy inflates and writes stored (uncompressed_size
    // bytes of CRC crc).
    uint64_t repair_data_offset = 0;
    // The central header fields that hold the Zip64 marker and live in the
    // central extra field's Zip64 block (ZIP64_MARKED_* bits).  A copied
    // entry keeps them there; the writer rewrites the values in the block.
    uint8_t zip64_marked = 0;
    // The local extra field has a Zip64 block: a data descriptor then holds
    // 8-byte sizes (24 bytes).
    bool local_zip64 = false;
    bool disk_name_from_archive = false;
    bool extra_shared = false;
    bool is_volume_label = false;
    // Reading the file failed while it was compressed: the entry is the old
    // one, copied as it was, and -m must not delete the file.
    bool read_failed = false;
    bool repair_inflate = false;

    std::vector<uint8_t> local_extra;
    std::vector<uint8_t> central_extra;
    RareText comment;  // comment_length bytes, not terminated on disk
    std::string stored_name;
    // The disk name where it differs from the stored name, else empty (a
    // file's path is never empty).
    std::string disk_path;

    // The external form of the name, for messages and lookups: on this
    // platform the very text of the stored name, so it is not kept twice.
    [[nodiscard]] const std::string& display_name() const { return stored_name; }
    // The path the entry's file is read from.  Most often the stored name
    // itself: the entry then keeps no second copy of it.
    [[nodiscard]] const std::string& disk_name() const {
        return disk_path.empty() ? stored_name : disk_path;
    }
    // Sets the disk name; set the stored name first.
    void set_disk_name(std::string name) {
        if (name == stored_name) {
            disk_path.clear();
            disk_path.shrink_to_fit();
        } else {
            disk_path = std::move(name);
        }
    }
};

// The state of the archive a run works on, owned by the run: its name, the
// existing archive's entries as read (new entries are appended), the lookup
// index, and the offsets.
struct ArchiveState {
    // The archive's file name after normalisation, or "-" for standard
    // output; unset until the archive argument is seen.
    std::optional<std::string> name;
    std::list<ArchiveEntry> entry_list;
    // The entries read, sorted by stored name (see archive/lookup.h); serves
    // only while the list is as the reader left it.
    std::vector<ArchiveEntry*> sorted_entries;
    uint64_t preamble_length = 0;
    uint64_t central_offset = 0;
    std::string archive_comment;  // archive_comment_length is its size
    // The repair left out or cut short an entry, or passed over damaged
    // bytes: the run ends with E_BAD_STRUCTURE once the archive is written.
    bool repair_lost_data = false;
};

// Number of records in entry_list.
inline std::size_t entry_count(const ArchiveState& archive_state) {
    return archive_state.entry_list.size();
}

// The archive's name for messages: the archive name, "" before it is known.
[[nodiscard]] inline const std::string& archive_display(const ArchiveState& archive_state) {
    static const std::string none;
    return archive_state.name ? *archive_state.name : none;
}

}  // namespace kuv
