// Reading the old archive for the repair scan and checking entry data.
//
// Nothing the damaged archive records is taken without a check: a recorded
// size is only a candidate end of the data, taken when the bytes up to it
// give the CRC and sizes that the local header, a data descriptor right
// behind them or a surviving central header records.
#include "archive/data_check.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "archive/inflater.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "fs/retry_stream.h"

namespace kuv {

namespace {

constexpr int SIGNATURE_FIRST_BYTE = 'P';
constexpr std::size_t BARE_DESCRIPTOR_SIZE = 12;  // without the signature
constexpr std::size_t SCAN_BLOCK = 65536;

std::size_t read_at(ScanInput& in, uint64_t at, uint8_t* data, std::size_t size) {
    in.seek(at);
    return in.read(data, size);
}

// Feeds the scan input to the inflater from where it stands.
class ScanSource : public InflateSource {
  public:
    explicit ScanSource(ScanInput& in) : in_(in) {}
    std::size_t read(uint8_t* data, std::size_t size) override { return in_.read(data, size); }

  private:
    ScanInput& in_;
};

// Deflate cannot expand its input more than 1032 times (a length of 258
// costs at least two bits); a little more covers the end of a block.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;
constexpr uint64_t DEFLATE_SLACK = 1032;

// The most bytes that `compressed` bytes of deflated data can give.
uint64_t inflate_capacity(uint64_t compressed) {
    if (compressed > (UINT64_MAX - DEFLATE_SLACK) / DEFLATE_MAX_RATIO) return UINT64_MAX;
    return compressed * DEFLATE_MAX_RATIO + DEFLATE_SLACK;
}

// Takes the CRC and size of what inflates, and stops the stream once it
// gives more than `limit` bytes: such data cannot be what any record says
// (`over_limit` tells).  The CRC and length then cover what was taken.
class CheckSink : public InflateSink {
  public:
    explicit CheckSink(uint64_t limit) : limit_(limit) {}
    bool write(const uint8_t* data, std::size_t size) override {
        if (++calls_ % 64 == 0) check_interrupt();
        if (size > limit_ - length) {
            over_limit = true;
            return false;
        }
        crc = data_crc32(crc, data, size);
        length += size;
        return true;
    }
    uint32_t crc = 0;
    uint64_t length = 0;
    bool over_limit = false;

  private:
    uint64_t limit_;
    unsigned calls_ = 0;
};

// The CRC of `length` bytes at `start`; false when the file ends first.
bool crc_range(ScanInput& in, uint64_t start, uint64_t length, uint32_t& crc) {
    std::array<uint8_t, 8192> block;
    in.seek(start);
    crc = 0;
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, block.size()));
        std::size_t got = in.read(block.data(), want);
        crc = data_crc32(crc, block.data(), got);
        if (got < want) return false;
        length -= got;
    }
    return true;
}

// The length of a descriptor at `w` (`avail` bytes there) that records the
// values `v`: 16 (signature, 32-bit sizes), 24 (signature, 64-bit sizes) or
// 12 (no signature); 0 when none does.  With `sizes_only` the CRC and the
// uncompressed size are not known and only the signed forms are taken.
std::size_t match_descriptor(const uint8_t* w, std::size_t avail, const CheckValues& v,
                             bool sizes_only = false) {
    namespace wide = zip64_descriptor_field;
    namespace narrow = descriptor_field;
    bool signed_form = avail >= DESCRIPTOR_SIZE && get32(w) == DESCRIPTOR_SIGNATURE &&
                       (sizes_only || get32(w + narrow::CRC) == v.crc);
    // The 8-byte form first: read as the 4-byte form, the sizes of a small
    // entry's 24-byte descriptor (high halves zero) would match too.
    if (signed_form && avail >= ZIP64_DESCRIPTOR_SIZE &&
        get64(w + wide::COMPRESSED_SIZE) == v.compressed &&
        (sizes_only || get64(w + wide::UNCOMPRESSED_SIZE) == v.uncompressed))
        return ZIP64_DESCRIPTOR_SIZE;
    if (signed_form && get32(w + narrow::COMPRESSED_SIZE) == v.compressed &&
        (sizes_only || get32(w + narrow::UNCOMPRESSED_SIZE) == v.uncompressed))
        return DESCRIPTOR_SIZE;
    // Without a signature, twelve bytes match by chance too easily (twelve
    // zero bytes at the start of stored data): a header or the end of the
    // file must follow them.
    uint32_t behind = avail >= BARE_DESCRIPTOR_SIZE + 4 ? get32(w + BARE_DESCRIPTOR_SIZE) : 0;
    bool header_behind =
        avail == BARE_DESCRIPTOR_SIZE || behind == LOCAL_SIGNATURE || behind == CENTRAL_SIGNATURE;
    if (!sizes_only && avail >= BARE_DESCRIPTOR_SIZE && header_behind && get32(w) == v.crc &&
        get32(w + 4) == v.compressed && get32(w + 8) == v.uncompressed)
        return BARE_DESCRIPTOR_SIZE;
    return 0;
}

std::size_t descriptor_behind(ScanInput& in, uint64_t at, const CheckValues& v) {
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> w{};
    std::size_t got = read_at(in, at, w.data(), w.size());
    return match_descriptor(w.data(), got, v);
}

// Where the walk goes on behind verified data: over a descriptor that
// records them, or one that is there but disagrees (signature first).
uint64_t behind_descriptor(ScanInput& in, const DataLayout& layout, uint64_t end,
                           const CheckValues& found) {
    if (!layout.descriptor) return end;
    if (std::size_t d = descriptor_behind(in, end, found)) return end + d;
    std::array<uint8_t, 4> w{};
    bool signature =
        read_at(in, end, w.data(), w.size()) == 4 && get32(w.data()) == DESCRIPTOR_SIGNATURE;
    return signature ? end + DESCRIPTOR_SIZE : end;
}

// True when the data's own values are those the local header or a central
// header records.  The compressed size of the header is not required: the
// data tell it, and the header's may be what was damaged.
bool agrees(const DataLayout& layout, const CheckValues& found) {
    const CheckValues& h = layout.header;
    bool header = layout.header_sizes_known && h.crc == found.crc &&
                  h.uncompressed == found.uncompressed &&
                  !(layout.descriptor && h == CheckValues{} && found.uncompressed != 0);
    return header || (layout.central && *layout.central == found);
}

DataFinding verdict(DataVerdict v, const CheckValues& found, uint64_t resume,
                    const char* reason = "") {
    return DataFinding{v, found, resume, reason, 0};
}

// The most bytes the data of `layout` can inflate to and still pass a
// check: the largest size a record holds for them, where only records can
// vouch for them; what the rest of the file can hold, where a descriptor
// (whose values are not known yet) may record them.
uint64_t inflate_limit(const ScanInput& in, const DataLayout& layout) {
    uint64_t left = in.file_size() > layout.data_start ? in.file_size() - layout.data_start : 0;
    uint64_t limit = inflate_capacity(left);
    if (layout.descriptor) return limit;
    std::optional<uint64_t> recorded;
    if (layout.header_sizes_known) recorded = layout.header.uncompressed;
    if (layout.central) recorded = std::max(recorded.value_or(0), layout.central->uncompressed);
    return recorded ? std::min(limit, *recorded) : limit;
}

DataFinding examine_deflated(ScanInput& in, const DataLayout& layout) {
    in.seek(layout.data_start);
    ScanSource source(in);
    CheckSink sink(inflate_limit(in, layout));
    InflateResult r = inflate_stream(source, sink);
    CheckValues found{sink.crc, r.consumed, sink.length};
    uint64_t end = layout.data_start + r.consumed;
    switch (r.status) {
        case InflateStatus::complete:
            if (layout.descriptor && descriptor_behind(in, end, found) != 0)
                return verdict(DataVerdict::verified, found,
                               behind_descriptor(in, layout, end, found));
            if (agrees(layout, found))
                return verdict(DataVerdict::verified, found,
                               behind_descriptor(in, layout, end, found));
            return verdict(DataVerdict::failed, found, behind_descriptor(in, layout, end, found),
                           layout.descriptor && layout.header == CheckValues{} && !layout.central
                               ? "its data descriptor is missing or disagrees"
                               : "CRC or size does not match");
        case InflateStatus::cut:
            found.compressed = in.file_size() - layout.data_start;
            return verdict(DataVerdict::cut, found, in.file_size());
        case InflateStatus::stopped:
            return verdict(DataVerdict::failed, found, 0, "larger than its recorded size");
        case InflateStatus::invalid:
            break;
    }
    return verdict(DataVerdict::failed, found, 0, "invalid deflate data");
}

// Checks `size` stored bytes at the data start against the recorded values.
bool stored_size_checks(ScanInput& in, const DataLayout& layout, uint64_t size,
                        CheckValues& found) {
    if (layout.data_start + size > in.file_size()) return false;
    uint32_t crc = 0;
    if (!crc_range(in, layout.data_start, size, crc)) return false;
    found = CheckValues{crc, size, size};
    return agrees(layout, found);
}

DataFinding examine_stored(ScanInput& in, const DataLayout& layout) {
    CheckValues found;
    uint64_t start = layout.data_start;
    if (layout.header_sizes_known &&
        stored_size_checks(in, layout, layout.header.compressed, found))
        return verdict(DataVerdict::verified, found, start + found.compressed);
    if (layout.central && stored_size_checks(in, layout, layout.central->compressed, found))
        return verdict(DataVerdict::verified, found, start + found.compressed);
    uint64_t next = next_header_signature(in, start);
    if (stored_size_checks(in, layout, next - start, found))
        return verdict(DataVerdict::verified, found, next);
    bool runs_past_end =
        !layout.header_sizes_known || start + layout.header.compressed > in.file_size();
    if (next == in.file_size() && runs_past_end) {
        uint32_t crc = 0;
        (void)crc_range(in, start, next - start, crc);
        return verdict(DataVerdict::cut, CheckValues{crc, next - start, next - start}, next);
    }
    return verdict(DataVerdict::failed, found, next, "CRC does not match");
}

// Walks data of unknown length from the data start until a descriptor
// records the bytes walked: with `sizes_only` a signed descriptor whose
// compressed size is the distance walked, else one whose CRC and both sizes
// are those of the stored bytes walked.  `first_header` is the first local
// or central signature met on the way (the file size when none).
bool scan_for_descriptor(ScanInput& in, uint64_t start, bool sizes_only, CheckValues& found,
                         std::size_t& descriptor, uint64_t& first_header) {
    std::vector<uint8_t> block(SCAN_BLOCK + ZIP64_DESCRIPTOR_SIZE);
    uint32_t crc = 0;
    first_header = in.file_size();
    for (uint64_t q = start;;) {
        check_interrupt();
        std::size_t got = read_at(in, q, block.data(), block.size());
        if (got == 0) return false;
        std::size_t step = got == block.size() ? SCAN_BLOCK : got;
        for (std::size_t i = 0; i < step; ++i, ++q) {
            const uint8_t* w = &block[i];
            std::size_t avail = got - i;
            CheckValues v{crc, q - start, q - start};
            if ((descriptor = match_descriptor(w, avail, v, sizes_only)) != 0) {
                found = v;
                return true;
            }
            uint32_t sig = avail >= 4 ? get32(w) : 0;
            if (first_header == in.file_size() &&
                (sig == LOCAL_SIGNATURE || sig == CENTRAL_SIGNATURE))
                first_header = q;
            if (!sizes_only) crc = data_crc32(crc, w, 1);
        }
    }
}

// A cut streamed entry: the bytes up to the end of the file, less the start
// of a descriptor that the cut left behind them.
DataFinding cut_stored(ScanInput& in, uint64_t start) {
    uint64_t end = in.file_size();
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> tail{};
    uint64_t from = end - std::min<uint64_t>(end - start, tail.size());
    std::size_t got = read_at(in, from, tail.data(), static_cast<std::size_t>(end - from));
    for (std::size_t i = 0; i + 4 <= got; ++i) {
        if (get32(&tail[i]) == DESCRIPTOR_SIGNATURE) {
            end = from + i;
            break;
        }
    }
    uint32_t crc = 0;
    (void)crc_range(in, start, end - start, crc);
    return verdict(DataVerdict::cut, CheckValues{crc, end - start, end - start}, in.file_size());
}

DataFinding examine_stored_streamed(ScanInput& in, const DataLayout& layout) {
    CheckValues found;
    uint64_t start = layout.data_start;
    if (layout.central && stored_size_checks(in, layout, layout.central->compressed, found))
        return verdict(DataVerdict::verified, found,
                       behind_descriptor(in, layout, start + found.compressed, found));
    std::size_t descriptor = 0;
    uint64_t first_header = 0;
    if (scan_for_descriptor(in, start, false, found, descriptor, first_header))
        return verdict(DataVerdict::verified, found, start + found.compressed + descriptor);
    if (first_header == in.file_size()) return cut_stored(in, start);
    return verdict(DataVerdict::failed, found, first_header,
                   "its data descriptor is missing or disagrees");
}

// Data that cannot be checked here (another method, or encrypted): taken
// where a recorded size ends at the next header, or a signed descriptor
// records the distance walked.
DataFinding examine_unchecked(ScanInput& in, const DataLayout& layout) {
    uint64_t start = layout.data_start;
    std::optional<uint64_t> size;
    if (layout.central)
        size = layout.central->compressed;
    else if (layout.header_sizes_known && !layout.descriptor)
        size = layout.header.compressed;
    if (size && start + *size <= in.file_size()) {
        std::array<uint8_t, 4> w{};
        uint64_t end = start + *size;
        std::size_t got = read_at(in, end, w.data(), w.size());
        uint32_t sig = got == 4 ? get32(w.data()) : 0;
        if (end == in.file_size() || sig == LOCAL_SIGNATURE || sig == CENTRAL_SIGNATURE ||
            sig == DESCRIPTOR_SIGNATURE) {
            CheckValues v = layout.central ? *layout.central : layout.header;
            uint64_t resume =
                sig == DESCRIPTOR_SIGNATURE && layout.descriptor ? end + DESCRIPTOR_SIZE : end;
            return verdict(DataVerdict::unchecked, v, resume);
        }
    }
    if (layout.descriptor) {
        CheckValues found;
        std::size_t descriptor = 0;
        uint64_t first_header = 0;
        if (scan_for_descriptor(in, start, true, found, descriptor, first_header)) {
            std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> w{};
            (void)read_at(in, start + found.compressed, w.data(), w.size());
            found.crc = get32(&w[descriptor_field::CRC]);
            found.uncompressed = descriptor == DESCRIPTOR_SIZE
                                     ? get32(&w[descriptor_field::UNCOMPRESSED_SIZE])
                                     : get64(&w[zip64_descriptor_field::UNCOMPRESSED_SIZE]);
            return verdict(DataVerdict::unchecked, found, start + found.compressed + descriptor);
        }
    }
    return verdict(DataVerdict::failed, CheckValues{}, 0,
                   "its data cannot be checked and their end is unknown");
}

}  // namespace

ScanInput::ScanInput(std::FILE* f) : f_(f), buffer_(4096) {
    struct stat st;
    if (fstat(stream_descriptor(f), &st) == 0 && st.st_size > 0)
        file_size_ = static_cast<uint64_t>(st.st_size);
    real_size_ = file_size_;
}

void ScanInput::end_at(uint64_t end) {
    file_size_ = std::min(end, real_size_);
    if (start_ + length_ > file_size_) {
        // Bytes already buffered past the new end are dropped; the stream
        // no longer stands where the buffer ends.
        length_ = static_cast<std::size_t>(file_size_ > start_ ? file_size_ - start_ : 0);
        index_ = std::min(index_, length_);
        reposition_ = true;
    }
}

std::size_t ScanInput::read(uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (index_ == length_ && !fill()) break;
        std::size_t k = std::min(size - done, length_ - index_);
        std::memcpy(data + done, &buffer_[index_], k);
        index_ += k;
        done += k;
    }
    return done;
}

void ScanInput::seek(uint64_t pos) {
    if (pos >= start_ && pos <= start_ + length_) {
        index_ = static_cast<std::size_t>(pos - start_);
        return;
    }
    start_ = pos;
    length_ = index_ = 0;
    reposition_ = true;
}

int ScanInput::failure() const {
    return error_ ? E_READ_FAILED : E_UNEXPECTED_END;
}

bool ScanInput::fill() {
    uint64_t next = start_ + length_;
    // Past the end of the file there is nothing to read, however far (a
    // damaged Zip64 size may point anywhere in 64 bits).
    if (file_size_ != 0 && next >= file_size_) return false;
    if (reposition_) {
        if (next > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(f_, static_cast<off_t>(next), SEEK_SET) != 0) {
            error_ = true;
            return false;
        }
        reposition_ = false;
    }
    std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), f_);
    start_ = next;
    index_ = 0;
    length_ = got;
    if (got == 0) {
        if (std::ferror(f_)) error_ = true;
        return false;
    }
    if (file_size_ != 0 && next + got > file_size_) {
        // Read past where the input ends (end_at): those bytes are not there.
        length_ = static_cast<std::size_t>(file_size_ - next);
        reposition_ = true;
    }
    return true;
}

uint32_t search_signature(ScanInput& in, uint64_t& p, std::initializer_list<uint32_t> wanted) {
    for (;;) {
        int c = in.get();
        if (c < 0) return 0;
        if (c != SIGNATURE_FIRST_BYTE) {
            ++p;
            continue;
        }
        uint64_t after = in.position();
        std::array<uint8_t, 4> sig{static_cast<uint8_t>(c)};
        std::size_t got = in.read(&sig[1], 3);
        if (got < 3) {
            p += 1 + got;
            return 0;
        }
        uint32_t value = get32(sig.data());
        if (std::find(wanted.begin(), wanted.end(), value) != wanted.end()) return value;
        in.seek(after);
        ++p;
    }
}

uint64_t next_header_signature(ScanInput& in, uint64_t from) {
    in.seek(from);
    uint64_t p = from;
    (void)search_signature(in, p, {LOCAL_SIGNATURE, CENTRAL_SIGNATURE});
    return std::min(p, std::max(from, in.file_size()));
}

DataFinding examine_entry_data(ScanInput& in, const DataLayout& layout) {
    if (layout.encrypted || !is_known_method(layout.method)) return examine_unchecked(in, layout);
    DataFinding f = layout.method == METHOD_DEFLATE ? examine_deflated(in, layout)
                    : layout.descriptor             ? examine_stored_streamed(in, layout)
                                                    : examine_stored(in, layout);
    if (f.verdict == DataVerdict::verified && layout.descriptor)
        f.descriptor = descriptor_behind(in, layout.data_start + f.found.compressed, f.found);
    return f;
}

DataFinding check_recorded_data(ScanInput& in, const DataLayout& layout) {
    const CheckValues& h = layout.header;
    uint64_t end = layout.data_start + h.compressed;
    if (end > in.file_size()) return verdict(DataVerdict::cut, h, end);
    if (layout.encrypted || !is_known_method(layout.method))
        return verdict(DataVerdict::unchecked, h, end);
    CheckValues found;
    if (layout.method == METHOD_STORE) {
        uint32_t crc = 0;
        (void)crc_range(in, layout.data_start, h.compressed, crc);
        found = CheckValues{crc, h.compressed, h.compressed};
    } else {
        in.seek(layout.data_start);
        ScanSource source(in);
        CheckSink sink(std::min(h.uncompressed, inflate_capacity(h.compressed)));
        InflateResult r = inflate_stream(source, sink);
        found = CheckValues{sink.crc, r.consumed, sink.length};
        if (sink.over_limit)
            return verdict(DataVerdict::failed, found, end, "larger than its recorded size");
        if (r.status != InflateStatus::complete)
            return verdict(DataVerdict::failed, found, end, "invalid deflate data");
    }
    if (found == h) return verdict(DataVerdict::verified, found, end);
    return verdict(DataVerdict::failed, found, end, "CRC or size does not match");
}

namespace {

class FileSource : public InflateSource {
  public:
    explicit FileSource(std::FILE* f) : f_(f) {}
    std::size_t read(uint8_t* data, std::size_t size) override {
        return std::fread(data, 1, size, f_);
    }

  private:
    std::FILE* f_;
};

// Writes the first `wanted` bytes to the output and stops there.
class PrefixSink : public InflateSink {
  public:
    PrefixSink(std::FILE* out, uint64_t wanted) : out_(out), left_(wanted) {}
    bool write(const uint8_t* data, std::size_t size) override {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, left_));
        if (std::fwrite(data, 1, n, out_) != n) write_failed = true;
        crc = data_crc32(crc, data, n);
        left_ -= n;
        return left_ != 0 && !write_failed;
    }
    uint32_t crc = 0;
    bool write_failed = false;
    uint64_t left() const { return left_; }

  private:
    std::FILE* out_;
    uint64_t left_;
};

}  // namespace

int copy_inflated_prefix(std::FILE* in, uint64_t data_offset, uint64_t size, uint32_t crc,
                         std::FILE* out) {
    if (data_offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(in, static_cast<off_t>(data_offset), SEEK_SET) != 0)
        return std::ferror(in) ? E_READ_FAILED : E_UNEXPECTED_END;
    if (size == 0) return crc == 0 ? E_OK : E_UNEXPECTED_END;
    FileSource source(in);
    PrefixSink sink(out, size);
    (void)inflate_stream(source, sink);
    if (sink.write_failed) return E_TEMP_FILE;
    if (std::ferror(in)) return E_READ_FAILED;
    return sink.left() == 0 && sink.crc == crc ? E_OK : E_UNEXPECTED_END;
}

}  // namespace kuv
