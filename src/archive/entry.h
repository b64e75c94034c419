// The in-memory archive entry and the state of the archive being read and
// written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dos_time.h"

namespace kuv {

// What the run does with an entry: copy it as it is, act on it (replace it
// with its file, or delete it), or copy it and ask for its comment (-c).
enum class EntrySelection : int16_t { copy = 0, act_on = 1, copy_and_comment = 2 };

// The bytes of an extra field as the entry holds them: a view, valid until
// the entry's texts change.  Compares with another view or with a vector.
class ExtraBytes : public std::span<const uint8_t> {
  public:
    using std::span<const uint8_t>::span;
    ExtraBytes(std::span<const uint8_t> bytes) : std::span<const uint8_t>(bytes) {}
    // A copy of the bytes, for callers that edit the field.
    [[nodiscard]] std::vector<uint8_t> copy() const { return {begin(), end()}; }
    friend bool operator==(ExtraBytes a, ExtraBytes b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(ExtraBytes a, const std::vector<uint8_t>& b) {
        return a == ExtraBytes(b);
    }
};

// The texts of an entry in one heap block: the stored name, the disk name
// where it differs from the stored name, the central extra field and the
// local one, which takes no room when it holds the central field's bytes
// (the usual case for an entry read from an archive).  A block of 64 bytes
// holds a 40-byte name with a time field, where a string and two vectors
// took three blocks.  Copies copy the bytes; every change makes a new block.
class EntryTexts {
  public:
    EntryTexts() = default;
    EntryTexts(const EntryTexts& other) { *this = other; }
    EntryTexts(EntryTexts&&) noexcept = default;
    ~EntryTexts() = default;
    EntryTexts& operator=(const EntryTexts& other);
    EntryTexts& operator=(EntryTexts&&) noexcept = default;

    [[nodiscard]] std::string_view name() const { return {text(0), name_size_}; }
    [[nodiscard]] std::string_view disk_path() const { return {text(name_size_), disk_size_}; }
    [[nodiscard]] ExtraBytes central_extra() const {
        return {bytes(name_size_ + disk_size_), central_size_};
    }
    [[nodiscard]] ExtraBytes local_extra() const {
        return local_is_central()
                   ? central_extra()
                   : ExtraBytes(bytes(name_size_ + disk_size_ + central_size_), local_size_);
    }
    [[nodiscard]] bool local_is_central() const { return local_size_ == SAME_AS_CENTRAL; }

    void set_name(std::string_view name) {
        rebuild(name, disk_path(), central_extra(), local_extra());
    }
    void set_names(std::string_view name, std::string_view disk) {
        rebuild(name, disk, central_extra(), local_extra());
    }
    void set_disk_path(std::string_view path) {
        rebuild(name(), path, central_extra(), local_extra());
    }
    void set_central_extra(ExtraBytes extra) { rebuild(name(), disk_path(), extra, local_extra()); }
    void set_local_extra(ExtraBytes extra) { rebuild(name(), disk_path(), central_extra(), extra); }
    void set_extra_fields(ExtraBytes central, ExtraBytes local) {
        rebuild(name(), disk_path(), central, local);
    }

  private:
    static constexpr uint32_t SAME_AS_CENTRAL = UINT32_MAX;
    // The extended timestamp of a new entry (archive/extra_fields.h).
    static constexpr std::size_t ROOM_FOR_TIME_FIELD = 9;
    [[nodiscard]] const char* text(std::size_t at) const { return block_ ? &block_[at] : ""; }
    [[nodiscard]] const uint8_t* bytes(std::size_t at) const {
        return reinterpret_cast<const uint8_t*>(text(at));
    }
    // Makes the block anew from these texts (which may lie in the old one).
    void rebuild(std::string_view name, std::string_view disk, ExtraBytes central,
                 ExtraBytes local);

    std::unique_ptr<char[]> block_;
    uint32_t name_size_ = 0;
    uint32_t disk_size_ = 0;
    uint32_t central_size_ = 0;
    uint32_t local_size_ = SAME_AS_CENTRAL;
};

// The fields of an entry that are most often empty or zero, kept out of
// line: they take 8 bytes of the entry.  Copies copy them.
class RareFields {
  public:
    RareFields() = default;
    RareFields(const RareFields& other) { *this = other; }
    RareFields(RareFields&&) noexcept = default;
    ~RareFields() = default;
    RareFields& operator=(const RareFields& other) {
        if (this != &other)
            fields_ = other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr;
        return *this;
    }
    RareFields& operator=(RareFields&&) noexcept = default;

    [[nodiscard]] const std::string& comment() const { return get().comment; }
    [[nodiscard]] uint64_t repair_data_offset() const { return get().repair_data_offset; }
    void set_comment(std::string text) {
        if (!text.empty() || fields_) edit().comment = std::move(text);
        drop_if_empty();
    }
    void set_repair_data_offset(uint64_t offset) {
        if (offset != 0 || fields_) edit().repair_data_offset = offset;
        drop_if_empty();
    }

  private:
    struct Fields {
        std::string comment;
        uint64_t repair_data_offset = 0;
    };
    [[nodiscard]] const Fields& get() const {
        static const Fields none;
        return fields_ ? *fields_ : none;
    }
    Fields& edit() {
        if (!fields_) fields_ = std::make_unique<Fields>();
        return *fields_;
    }
    void drop_if_empty() {
        if (fields_ && fields_->comment.empty() && fields_->repair_data_offset == 0)
            fields_.reset();
    }
    std::unique_ptr<Fields> fields_;
};

// One entry of the archive, read from the existing archive or made for a new
// file.  Texts are owned.  The "same buffer" facts of the format's readers are
// kept as flags: `extra_shared` (the local extra field is the very buffer of
// the central one; both then hold the same bytes) and
// `disk_name_from_archive` (the disk name is still the display name that came
// from the archive, not a path the run found on disk).
struct ArchiveEntry {
    // The fields are ordered by size, so that no padding falls between them:
    // an archive of a million entries keeps a million of these (104 bytes,
    // a 128-byte heap block with its list node).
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
    // The name, the disk path and the extra fields (see the accessors).
    EntryTexts texts;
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
    // Set by the -FF repair: the entry's data are the surviving part of a
    // deflated entry cut short, which the copy inflates and writes stored
    // (uncompressed_size bytes of CRC crc).
    bool repair_inflate = false;
    // The comment and the -FF repair's data offset.
    RareFields rare;

    [[nodiscard]] std::string_view stored_name() const { return texts.name(); }
    void set_stored_name(std::string_view name) { texts.set_name(name); }
    [[nodiscard]] ExtraBytes central_extra() const { return texts.central_extra(); }
    void set_central_extra(ExtraBytes extra) { texts.set_central_extra(extra); }
    // The local extra field's bytes: kept once when they are the central
    // field's.
    [[nodiscard]] ExtraBytes local_extra() const { return texts.local_extra(); }
    void set_local_extra(ExtraBytes extra) { texts.set_local_extra(extra); }
    // Both extra fields at once (one new block).
    void set_extra_fields(ExtraBytes central, ExtraBytes local) {
        texts.set_extra_fields(central, local);
    }
    // The comment, comment_length bytes of it written (not terminated on
    // disk).
    [[nodiscard]] const std::string& comment() const { return rare.comment(); }
    void set_comment(std::string text) { rare.set_comment(std::move(text)); }
    // Set by the -FF repair: where the entry's data begin in the old archive
    // (0: right behind the local header as it stands).
    [[nodiscard]] uint64_t repair_data_offset() const { return rare.repair_data_offset(); }
    void set_repair_data_offset(uint64_t offset) { rare.set_repair_data_offset(offset); }

    // The external form of the name, for messages and lookups: on this
    // platform the very text of the stored name, so it is not kept twice.
    [[nodiscard]] std::string_view display_name() const { return stored_name(); }
    // The path the entry's file is read from.  Most often the stored name
    // itself: the entry then keeps no second copy of it.
    [[nodiscard]] std::string_view disk_name() const {
        return texts.disk_path().empty() ? stored_name() : texts.disk_path();
    }
    // The disk name as a string, for the system calls.
    [[nodiscard]] std::string disk_name_text() const { return std::string(disk_name()); }
    // Sets the stored name and the disk name at once.
    void set_names(std::string_view stored, std::string_view disk) {
        texts.set_names(stored, disk == stored ? std::string_view() : disk);
    }
    // Sets the disk name; set the stored name first.  The texts stay as
    // they are when the name is the one the entry has.
    void set_disk_name(std::string_view name) {
        const std::string_view path = name == stored_name() ? std::string_view() : name;
        if (path != texts.disk_path()) texts.set_disk_path(path);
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
