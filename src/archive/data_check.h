// The repair scan's view of the old archive and its checks of entry data:
// a buffered forward reader that can step back over false starts, the
// signature searches, and the checks that tell where an entry's data end
// and whether they are whole (CRC and both sizes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

namespace kuv {

// A forward reader over the archive with its own buffer.  Positioning past
// the end of the file is allowed; reads there simply find nothing.
class ScanInput {
  public:
    explicit ScanInput(std::FILE* f);

    // The next byte, or -1 at the end of the file or after a read error.
    int get() {
        if (index_ == length_ && !fill()) return -1;
        return buffer_[index_++];
    }
    // Reads up to `size` bytes; returns how many were read.
    std::size_t read(uint8_t* data, std::size_t size);
    bool read_exact(uint8_t* data, std::size_t size) { return read(data, size) == size; }
    uint64_t position() const { return start_ + index_; }
    void seek(uint64_t pos);
    // Where the input ends: the end of the file, or where end_at put it.
    uint64_t file_size() const { return file_size_; }
    // Makes the input end at `end` (never past the end of the file): reads
    // beyond it find nothing, as at the end of the file, so that the checks
    // treat the bytes from there on as not there.  end_at(UINT64_MAX) gives
    // the whole file back.
    void end_at(uint64_t end);
    // E_READ_FAILED after a read error or a failed seek, else
    // E_UNEXPECTED_END (the file ended).
    int failure() const;
    bool failed() const { return error_; }

  private:
    bool fill();

    std::FILE* f_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;  // file offset of buffer_[0]
    std::size_t length_ = 0;
    std::size_t index_ = 0;
    uint64_t file_size_ = 0;
    uint64_t real_size_ = 0;  // the file's own size
    bool reposition_ = false;
    bool error_ = false;
};

// Reads byte by byte until one of the wanted signatures begins, adding every
// byte passed over to `p`.  Returns the signature, with the input behind it
// and `p` at its first byte; or 0 when the file ends first (also when fewer
// than three bytes follow a 'P'), with `p` at the end of the file.
[[nodiscard]] uint32_t search_signature(ScanInput& in, uint64_t& p,
                                        std::initializer_list<uint32_t> wanted);

// The offset of the next local or central header signature at or behind
// `from`, or the file size when there is none.
[[nodiscard]] uint64_t next_header_signature(ScanInput& in, uint64_t from);

// The CRC and both sizes of an entry's data.
struct CheckValues {
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    bool operator==(const CheckValues&) const = default;
};

// What the scan knows of an entry before looking at its data.
struct DataLayout {
    uint64_t data_start = 0;
    uint16_t method = 0;
    bool encrypted = false;
    bool descriptor = false;             // bit 3: a data descriptor follows
    CheckValues header;                  // the local header's values
    bool header_sizes_known = true;      // false for a streamed or Zip64 header
    std::optional<CheckValues> central;  // a central header's values for it
};

enum class DataVerdict {
    verified,   // the data end at a known place and pass the check
    unchecked,  // the data end at a known place; the method cannot be checked
    cut,        // the file ends inside the data: `found` is what survives
    failed,     // the data do not pass the check, or their end is unknown
};

struct DataFinding {
    DataVerdict verdict = DataVerdict::failed;
    CheckValues found;    // the values the data themselves give
    uint64_t resume = 0;  // where the walk goes on
    const char* reason = "";
    // Verified data: the length of the descriptor right behind them that
    // records them (16, 12 or 24), or 0.
    std::size_t descriptor = 0;
};

// -FF: finds where the data of an entry end and checks them.  Tries the
// recorded sizes, then the data themselves: deflated data are inflated to
// the end of their stream, stored data behind a descriptor are walked until
// a descriptor (16, 12 or 24 bytes) records their CRC and size, other data
// end at the next header.  A descriptor behind verified data is stepped
// over.  A candidate end is taken only when the data up to it pass the
// check against the header, the descriptor or the central header.
[[nodiscard]] DataFinding examine_entry_data(ScanInput& in, const DataLayout& layout);

// -F: checks the data at their recorded size only (`layout.header`).
[[nodiscard]] DataFinding check_recorded_data(ScanInput& in, const DataLayout& layout);

// Writes the first `size` bytes that inflate from the deflated data at
// `data_offset` of `in` to `out`, stored; their CRC must be `crc`.  Returns
// E_OK, E_READ_FAILED, E_UNEXPECTED_END (fewer bytes inflate than before,
// or another CRC: the old archive changed) or E_TEMP_FILE.
[[nodiscard]] int copy_inflated_prefix(std::FILE* in, uint64_t data_offset, uint64_t size,
                                       uint32_t crc, std::FILE* out);

}  // namespace kuv
