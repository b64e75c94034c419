// Finding the end record (ZIP application note, "end of central directory
// record"): the search from the end of the file, the choice among several
// candidates, and the Zip64 end record behind a locator.  Nothing read from
// the file is trusted as a size or an offset before it has been checked
// against the file itself.
#include "archive/end_record.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "archive/read_stream.h"
#include "archive/record_layout.h"
#include "common/errors.h"

namespace kuv {

namespace {

// The end-record search reads the file backwards in blocks of this size.
constexpr std::size_t SEARCH_BLOCK = 4096;

bool is_end_signature(const uint8_t* p) {
    return get32(p) == END_SIGNATURE;
}

// Finds the last occurrence of the end-record signature, reading blocks of
// 4096 bytes from the end of the file towards its head.  The first three
// bytes of the block examined before are kept behind each block, so that a
// signature straddling two blocks is found.  Sets `found` and `offset`.
int find_last_end_signature(std::FILE* f, uint64_t file_size, bool& found, uint64_t& offset) {
    std::vector<uint8_t> buffer(SEARCH_BLOCK + 3, 0);
    std::array<uint8_t, 3> carry{};  // zeros: nothing lies behind the end of the file
    found = false;
    uint64_t pos = file_size;
    while (pos > 0) {
        uint64_t start = pos >= SEARCH_BLOCK ? pos - SEARCH_BLOCK : 0;
        std::size_t length = static_cast<std::size_t>(pos - start);
        if (int r = seek_to(f, start)) return r;
        if (int r = read_exact(f, buffer.data(), length)) return r;
        std::copy(carry.begin(), carry.end(), buffer.begin() + static_cast<long>(length));
        for (std::size_t i = length; i-- > 0;) {
            if (is_end_signature(&buffer[i])) {
                found = true;
                offset = start + i;
                return E_OK;
            }
        }
        std::copy_n(buffer.begin(), 3, carry.begin());
        pos = start;
    }
    return E_OK;
}

// True when the end record `end` (at `at`) has its central directory right
// before it: a central header where its size says the directory starts, or
// no directory at all.  Behind a Zip64 locator the Zip64 reader checks.
bool directory_checks_out(std::FILE* f, uint64_t at, const uint8_t* end) {
    std::array<uint8_t, 4> sig{};
    if (at >= ZIP64_LOCATOR_SIZE && seek_to(f, at - ZIP64_LOCATOR_SIZE) == E_OK &&
        read_exact(f, sig.data(), sig.size()) == E_OK &&
        get32(sig.data()) == ZIP64_LOCATOR_SIGNATURE)
        return true;
    uint32_t size = get32(end + end_field::CENTRAL_SIZE);
    if (size == 0) return get16(end + end_field::ENTRIES_TOTAL) == 0;
    if (size > at) return false;
    return seek_to(f, at - size) == E_OK && read_exact(f, sig.data(), sig.size()) == E_OK &&
           get32(sig.data()) == CENTRAL_SIGNATURE;
}

// Finds the end record: among the records whose comment ends where the file
// does, the last one whose central directory checks out; failing that, the
// last end-record signature of the file.  A second record that also ends the
// file and whose directory checks out makes the archive ambiguous (one of
// them is planted in the other's comment, and an update would lose the
// entries of the other): E_BAD_STRUCTURE.
int find_end_record(std::FILE* f, uint64_t file_size, bool& found, uint64_t& offset,
                    const ArchiveState& archive_state) {
    constexpr uint64_t SPAN = END_RECORD_SIZE + 65535;
    uint64_t tail_start = file_size > SPAN ? file_size - SPAN : 0;
    std::vector<uint8_t> tail(static_cast<std::size_t>(file_size - tail_start));
    if (int r = seek_to(f, tail_start)) return r;
    if (int r = read_exact(f, tail.data(), tail.size())) return r;
    found = false;
    for (std::size_t i = tail.size() >= END_RECORD_SIZE ? tail.size() - END_RECORD_SIZE + 1 : 0;
         i-- > 0;) {
        const uint8_t* end = &tail[i];
        if (!is_end_signature(end) ||
            i + END_RECORD_SIZE + get16(end + end_field::COMMENT_LENGTH) != tail.size() ||
            !directory_checks_out(f, tail_start + i, end))
            continue;
        if (found) {
            warn("a second end record ends the archive, in the comment of the first: ",
                 archive_display(archive_state));
            return E_BAD_STRUCTURE;
        }
        found = true;
        offset = tail_start + i;
    }
    if (found) return E_OK;
    return find_last_end_signature(f, file_size, found, offset);
}

// Reads the Zip64 end record a locator right before the end record points
// at, and takes its count, size and offset where the end record holds
// markers.  `end` holds the end record's fixed part.  A locator that points
// outside the file, a record that is not there, or values that disagree with
// the end record are damage: E_BAD_STRUCTURE with the reason.
int read_zip64_end(std::FILE* f, const uint8_t* end, EndRecord& record,
                   const ArchiveState& archive_state) {
    std::array<uint8_t, ZIP64_LOCATOR_SIZE> locator{};
    if (record.offset < ZIP64_LOCATOR_SIZE) return E_OK;
    const uint64_t locator_pos = record.offset - ZIP64_LOCATOR_SIZE;
    if (int r = seek_to(f, locator_pos)) return r;
    if (int r = read_exact(f, locator.data(), locator.size())) return r;
    if (get32(locator.data()) != ZIP64_LOCATOR_SIGNATURE) return E_OK;
    auto damaged = [&archive_state](const char* why) {
        warn(std::string("damaged Zip64 end record (") + why + "): ",
             archive_display(archive_state));
        return E_BAD_STRUCTURE;
    };
    if (get32(&locator[4]) != 0 || get32(&locator[16]) > 1)
        return damaged("archive split over several disks");
    uint64_t at = get64(&locator[8]);
    if (at > locator_pos || locator_pos - at < ZIP64_END_SIZE)
        return damaged("locator points outside the archive");
    std::array<uint8_t, ZIP64_END_SIZE> z{};
    if (int r = seek_to(f, at)) return r;
    if (int r = read_exact(f, z.data(), z.size())) return r;
    if (get32(z.data()) != ZIP64_END_SIGNATURE) {
        // Offsets that do not count a preamble: the record of fixed size
        // right before the locator.
        at = locator_pos - ZIP64_END_SIZE;
        if (int r = seek_to(f, at)) return r;
        if (int r = read_exact(f, z.data(), z.size())) return r;
        if (get32(z.data()) != ZIP64_END_SIGNATURE || get64(&z[4]) != ZIP64_END_SIZE - 12)
            return damaged("not where the locator says");
    }
    if (get64(&z[4]) < ZIP64_END_SIZE - 12 || get64(&z[4]) > locator_pos - at - 12)
        return damaged("its size does not fit before the locator");
    if (get32(&z[16]) != 0 || get32(&z[20]) != 0)
        return damaged("archive split over several disks");
    const uint64_t count = get64(&z[32]);
    const uint64_t size = get64(&z[40]);
    const uint64_t offset = get64(&z[48]);
    const uint16_t classic_count = get16(end + end_field::ENTRIES_TOTAL);
    if (get64(&z[24]) != count) return damaged("its two entry counts differ");
    if (classic_count != ZIP64_MARK16 && classic_count != count)
        return damaged("entry counts disagree with the end record");
    const uint32_t classic_size = get32(end + end_field::CENTRAL_SIZE);
    const uint32_t classic_offset = get32(end + end_field::CENTRAL_OFFSET);
    if ((classic_size != ZIP64_MARK && classic_size != size) ||
        (classic_offset != ZIP64_MARK && classic_offset != offset))
        return damaged("central directory disagrees with the end record");
    if (size > at) return damaged("central directory larger than the archive");
    record.entries_on_disk = count;
    record.central_size = size;
    record.stored_central_offset = offset;
    record.directory_end = at;
    record.zip64 = true;
    return E_OK;
}

}  // namespace

int read_end_record(std::FILE* f, uint64_t file_size, EndRecord& record,
                    ArchiveState& archive_state) {
    bool found = false;
    uint64_t& end_offset = record.offset;
    if (int r = find_end_record(f, file_size, found, end_offset, archive_state)) return r;
    if (!found) {
        warn("missing end signature--probably not a kuv file (did you", "");
        warn("remember to use binary mode when you transferred it?)", "");
        return E_BAD_STRUCTURE;
    }
    archive_state.preamble_length = end_offset;

    std::array<uint8_t, END_RECORD_SIZE> end{};
    if (int r = seek_to(f, end_offset + 4)) return r;
    if (int r = read_exact(f, &end[4], END_RECORD_SIZE - 4)) return r;
    record.entries_on_disk = get16(&end[end_field::ENTRIES_ON_DISK]);
    if (get16(&end[end_field::THIS_DISK]) != 0 || get16(&end[end_field::CENTRAL_DISK]) != 0 ||
        record.entries_on_disk != get16(&end[end_field::ENTRIES_TOTAL])) {
        warn("multiple disk information ignored", "");
    }
    uint16_t comment_length = get16(&end[end_field::COMMENT_LENGTH]);
    if (comment_length != 0) {
        if (int r = read_field(f, file_size, archive_state.archive_comment, comment_length)) {
            archive_state.archive_comment.clear();
            return r;
        }
    }
    record.central_size = get32(&end[end_field::CENTRAL_SIZE]);
    record.stored_central_offset = get32(&end[end_field::CENTRAL_OFFSET]);
    record.directory_end = end_offset;
    return read_zip64_end(f, end.data(), record, archive_state);
}

}  // namespace kuv
