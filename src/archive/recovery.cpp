// The recovery scan of -F and -FF.  The central directory is not trusted: the
// file is walked from the front, one local header after the other.  -F steps
// over each entry's data by the compressed size its local header records;
// -FF ignores that size and searches for the next signature, measuring the
// data as it goes.  The walk is complete when it reaches a central header;
// anywhere else the archive counts as truncated at that point.
//
// The position is kept in 64 bits by counting the bytes walked over; a
// position past the end of the file is simply where the next read fails,
// so a bogus size can only end the walk, never wrap it.
#include "archive/recovery.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/record_layout.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "fs/file_times.h"

namespace kuv {

namespace {

constexpr int SIGNATURE_FIRST_BYTE = 'P';

// A forward reader over the archive with its own buffer, so that the
// signature searches can step back over a false start without asking the
// stream to seek.  Positioning past the end of the file is allowed; reads
// there simply find nothing.
class ScanInput {
  public:
    explicit ScanInput(std::FILE* f) : f_(f), buffer_(4096) {}

    // The next byte, or -1 at the end of the file or after a read error.
    int get() {
        if (index_ == length_ && !fill()) return -1;
        return buffer_[index_++];
    }

    // Reads up to `size` bytes; returns how many were read.
    std::size_t read(uint8_t* data, std::size_t size) {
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

    bool read_exact(uint8_t* data, std::size_t size) { return read(data, size) == size; }

    uint64_t position() const { return start_ + index_; }

    void seek(uint64_t pos) {
        if (pos >= start_ && pos <= start_ + length_) {
            index_ = static_cast<std::size_t>(pos - start_);
            return;
        }
        start_ = pos;
        length_ = index_ = 0;
        reposition_ = true;
    }

    // E_READ_FAILED after a read error or a failed seek, else
    // E_UNEXPECTED_END (the file ended).
    int failure() const { return error_ ? E_READ_FAILED : E_UNEXPECTED_END; }
    bool failed() const { return error_; }

  private:
    bool fill() {
        uint64_t next = start_ + length_;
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
        return true;
    }

    std::FILE* f_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;  // file offset of buffer_[0]
    std::size_t length_ = 0;
    std::size_t index_ = 0;
    bool reposition_ = false;
    bool error_ = false;
};

// Reads byte by byte until one of the wanted signatures begins, adding every
// byte passed over to `p`.  Returns the signature, with the input behind it
// and `p` at its first byte; or 0 when the file ends first (also when fewer
// than three bytes follow a 'P'), with `p` at the end of the file.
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

// Finds the data descriptor behind data of unknown length: reads up to a
// 'P', then the 15 bytes behind it.  True with the descriptor in `d` and the
// input behind it.
bool search_descriptor(ScanInput& in, std::array<uint8_t, DESCRIPTOR_SIZE>& d) {
    for (;;) {
        int c = in.get();
        if (c < 0) return false;
        if (c != SIGNATURE_FIRST_BYTE) continue;
        uint64_t after = in.position();
        d[0] = static_cast<uint8_t>(c);
        if (!in.read_exact(&d[1], DESCRIPTOR_SIZE - 1)) return false;
        if (get32(d.data()) == DESCRIPTOR_SIGNATURE) return true;
        in.seek(after);
    }
}

const std::string& archive_display() {
    static const std::string none;
    return run_state.archive_name ? *run_state.archive_name : none;
}

// The fields of a local header into a new entry, which takes `attributes`
// as its external attributes.
ArchiveEntry entry_from_local_header(const std::array<uint8_t, LOCAL_HEADER_SIZE>& h,
                                     uint32_t attributes) {
    ArchiveEntry e;
    e.version_needed = get16(&h[local_field::VERSION_NEEDED]);
    e.local_flags = e.flags = get16(&h[local_field::FLAGS]);
    e.compression_method = get16(&h[local_field::METHOD]);
    e.dos_time = get32(&h[local_field::DOS_TIME]);
    e.crc = get32(&h[local_field::CRC]);
    e.compressed_size = get32(&h[local_field::COMPRESSED_SIZE]);
    e.uncompressed_size = get32(&h[local_field::UNCOMPRESSED_SIZE]);
    e.name_length = get16(&h[local_field::NAME_LENGTH]);
    e.local_extra_length = e.central_extra_length = get16(&h[local_field::EXTRA_LENGTH]);
    e.version_made_by = settings.dos_names ? VERSION_MADE_BY_DOS_NAMES : VERSION_MADE_BY;
    e.dos_only = settings.dos_names ? 1 : 0;
    e.comment_length = e.disk_start = e.internal_attributes = 0;
    e.external_attributes = attributes;
    return e;
}

// Reads the name and extra field behind a local header into `e` (entry
// number `number` of the scan).  Returns E_OK, E_BAD_STRUCTURE or a read
// failure.
int read_name_and_extra(ScanInput& in, const std::array<uint8_t, LOCAL_HEADER_SIZE>& h,
                        std::size_t number, ArchiveEntry& e) {
    if (e.name_length == 0) {
        warn("zero-length name for entry #", std::to_string(number));
        return E_BAD_STRUCTURE;
    }
    // Name and extra field are at most 64 KiB each; a read that runs out
    // of file fails before anything larger could be asked for.
    e.stored_name.resize(e.name_length);
    if (!in.read_exact(reinterpret_cast<uint8_t*>(e.stored_name.data()), e.name_length))
        return in.failure();
    if (e.local_extra_length != 0) {
        e.local_extra.resize(e.local_extra_length);
        if (!in.read_exact(e.local_extra.data(), e.local_extra_length)) return in.failure();
        e.central_extra = e.local_extra;
        e.extra_shared = true;
    }
    if (sizes_in_zip64_block(h.data(), e.local_extra)) {
        warn("Zip64 archives are not supported: ", archive_display());
        return E_BAD_STRUCTURE;
    }
    return E_OK;
}

// The signature of the next four bytes, 0 when the input ends.
uint32_t next_signature(ScanInput& in) {
    std::array<uint8_t, 4> next{};
    return in.read_exact(next.data(), next.size()) ? get32(next.data()) : 0;
}

// An entry with a data descriptor: finds the descriptor (searched for, when
// `s` is 0, as the one that records exactly the distance walked to it) and
// takes its sizes and CRC.  Advances `p` past the descriptor and reads the
// next signature into `sig`.  Returns E_OK, E_BAD_STRUCTURE or a read failure.
int read_data_descriptor(ScanInput& in, ArchiveEntry& z, uint64_t s, uint64_t& p, uint32_t& sig) {
    std::array<uint8_t, DESCRIPTOR_SIZE> d{};
    if (s == 0) {
        // The data's length is unknown: the descriptor found by search
        // must record exactly the distance walked to it.
        bool found;
        while ((found = search_descriptor(in, d))) {
            s = get32(&d[descriptor_field::COMPRESSED_SIZE]);
            if (in.position() == p + s + DESCRIPTOR_SIZE) break;
            // A descriptor inside the data (an archive stored in the
            // archive): go on behind its first byte.
            in.seek(in.position() - DESCRIPTOR_SIZE + 1);
        }
        if (found) p += s;
        if (!found || in.position() != p + DESCRIPTOR_SIZE) {
            if (in.failed()) return in.failure();
            warn("bad extended local header for ", z.display_name);
            return E_BAD_STRUCTURE;
        }
    } else {
        in.seek(p);
        if (!in.read_exact(d.data(), d.size()) ||
            get32(&d[descriptor_field::SIGNATURE]) != DESCRIPTOR_SIGNATURE) {
            if (in.failed()) return in.failure();
            warn("extended local header not found for ", z.display_name);
            return E_BAD_STRUCTURE;
        }
    }
    z.crc = get32(&d[descriptor_field::CRC]);
    z.compressed_size = static_cast<uint32_t>(s);
    z.uncompressed_size = get32(&d[descriptor_field::UNCOMPRESSED_SIZE]);
    p += DESCRIPTOR_SIZE;
    sig = next_signature(in);
    return E_OK;
}

// -FF without a descriptor: the entry's data runs to the next local or
// central header.  Advances `p` to it and sets `sig`; corrects the entry's
// compressed size to the distance measured.  Sets `stop` when the entry's
// size cannot be recorded (it is dropped and the scan ends).  Returns E_OK or
// a read failure.
int measure_data(ScanInput& in, std::list<ArchiveEntry>& list, uint64_t data_start,
                 uint64_t header_size, uint64_t& p, uint32_t& sig, bool& stop) {
    ArchiveEntry& z = list.back();
    // A recorded size that ends right at the next local or central
    // header is taken at its word: the data itself may hold those
    // signatures (an archive stored inside the archive), and a search
    // from the data's start would cut the entry at the first of them.
    in.seek(data_start + z.compressed_size);
    uint32_t there = next_signature(in);
    if (in.failed()) return in.failure();
    if (there == LOCAL_SIGNATURE || there == CENTRAL_SIGNATURE) {
        p += z.compressed_size;
        sig = there;
        return E_OK;
    }
    in.seek(data_start);
    sig = search_signature(in, p, {LOCAL_SIGNATURE, CENTRAL_SIGNATURE});
    uint64_t measured = p - z.header_offset - header_size;
    if (measured > UINT32_MAX) {
        list.pop_back();  // its size cannot be recorded
        stop = true;
        return E_OK;
    }
    if (measured != z.compressed_size) {
        std::fprintf(message_stream(), " compressed size %ld, actual size %ld for %s\n",
                     static_cast<long>(z.compressed_size), static_cast<long>(measured),
                     z.display_name.c_str());
        z.compressed_size = static_cast<uint32_t>(measured);
    }
    return E_OK;
}

// The end of the scan: a truncation is reported (and with -F alone ends the
// run); the central directory is to start at `p`.
void finish_scan(uint32_t sig, uint64_t p) {
    if (sig != CENTRAL_SIGNATURE && !settings.quiet) {
        std::fprintf(message_stream(), "kuv warning: %s %s truncated.\n", archive_display().c_str(),
                     settings.fix_mode >= 2 ? "has been" : "would be");
        if (settings.fix_mode == 1) {
            std::fprintf(message_stream(),
                         "Retry with option -qF to truncate, with -FF to attempt full recovery\n");
            fatal_error(E_BAD_STRUCTURE);
        }
    }

    archive_state.central_offset = static_cast<uint32_t>(std::min<uint64_t>(p, UINT32_MAX));
    if (archive_state.preamble_length != 0 && !settings.quiet) {
        std::fprintf(message_stream(), "%s: adjusting offsets for a preamble of %lu bytes\n",
                     archive_display().c_str(),
                     static_cast<unsigned long>(archive_state.preamble_length));
    }
}

}  // namespace

int recover_entries(std::FILE* f) {
    ScanInput in(f);
    auto& list = archive_state.entry_list;

    uint32_t attributes = 0;
    if (run_state.archive_name) {
        (void)query_file(*run_state.archive_name, &attributes, nullptr, nullptr);
    }
    if (settings.dos_names) attributes &= 0xFF;

    uint64_t p = 0;
    uint32_t sig = search_signature(in, p, {LOCAL_SIGNATURE, END_SIGNATURE});
    if (in.failed()) return in.failure();
    archive_state.preamble_length = static_cast<uint32_t>(std::min<uint64_t>(p, UINT32_MAX));

    while (sig == LOCAL_SIGNATURE) {
        check_interrupt();
        // Offsets and sizes are 32-bit in the format: an entry that starts
        // beyond them cannot be recorded, so the archive ends here.
        if (p > UINT32_MAX) break;
        if (list.size() >= MAX_ENTRIES) {
            warn("more than 65535 entries in ", archive_display());
            return E_BAD_STRUCTURE;
        }
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        put32(h.data(), sig);
        if (!in.read_exact(&h[4], LOCAL_HEADER_SIZE - 4)) {
            if (in.failed()) return in.failure();
            break;  // the archive ends inside this header
        }

        ArchiveEntry e = entry_from_local_header(h, attributes);
        uint64_t s = settings.fix_mode >= 2 ? 0 : e.compressed_size;
        if (int r = read_name_and_extra(in, h, list.size() + 1, e)) return r;
        uint64_t data_start = in.position();
        in.seek(data_start + s);  // over the data; past the end of the file is allowed
        e.display_name = e.stored_name;
        e.disk_name = e.display_name;
        e.disk_name_from_archive = true;

        if (!settings.quiet)
            std::fprintf(message_stream(), "kuv: reading %s\n", e.display_name.c_str());
        e.header_offset = static_cast<uint32_t>(p);
        uint64_t header_size = LOCAL_HEADER_SIZE + uint64_t{e.name_length} + e.local_extra_length;
        p += header_size + s;
        ArchiveEntry& z = list.emplace_back(std::move(e));

        if (z.local_flags & FLAG_DATA_DESCRIPTOR) {
            if (int r = read_data_descriptor(in, z, s, p, sig)) return r;
        } else if (settings.fix_mode <= 1) {
            sig = next_signature(in);
        } else {
            bool stop = false;
            if (int r = measure_data(in, list, data_start, header_size, p, sig, stop)) return r;
            if (stop) break;
        }
        if (in.failed()) return in.failure();
    }
    finish_scan(sig, p);
    return E_OK;
}

}  // namespace kuv
