// Reading and checking an entry's data.  Input is read in pieces of a fixed
// size, never more than the compressed size that the local header placement
// has already bounded by the start of the central directory, so neither a
// bogus compressed size nor a bogus uncompressed size can make this code
// allocate or write more than its two fixed buffers.
#include "vurt/vurt_data.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/record_layout.h"

namespace vurt {

namespace {

// Large enough to keep system calls few, small enough for any machine.
constexpr std::size_t CHUNK = 64 * 1024;

DataResult fail(DataStatus status, std::string why) {
    return DataResult{status, std::move(why)};
}

std::string hex32(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

DataResult copy_stored(Source& source, const Entry& entry, const DataPlace& place, const Sink& sink,
                       uint32_t& crc, uint64_t& produced) {
    if (entry.compressed_size != entry.uncompressed_size) {
        return fail(DataStatus::bad, "stored entry with differing sizes");
    }
    std::vector<uint8_t> buffer(
        static_cast<std::size_t>(std::min<uint64_t>(CHUNK, entry.compressed_size)));
    uint64_t left = entry.compressed_size;
    uint64_t at = place.offset;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
        if (!source.read_at(at, buffer.data(), n)) {
            return fail(DataStatus::bad, "cannot read the entry data");
        }
        crc = crc32_gzip_refl(crc, buffer.data(), n);
        if (!sink(buffer.data(), n)) return fail(DataStatus::sink_failed, "write failed");
        at += n;
        left -= n;
        produced += n;
    }
    return {};
}

const char* inflate_error(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK:
            return "invalid block";
        case ISAL_INVALID_SYMBOL:
            return "invalid code";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        default:
            return "?";
    }
}

// The inflater's state (some 40 KiB with its window), one per thread, made
// afresh for each entry.
inflate_state& inflater() {
    thread_local std::unique_ptr<inflate_state> state(new inflate_state);
    isal_inflate_init(state.get());
    return *state;
}

DataResult inflate_data(Source& source, const Entry& entry, const DataPlace& place,
                        const Sink& sink, uint32_t& crc, uint64_t& produced) {
    inflate_state& stream = inflater();
    stream.crc_flag = ISAL_DEFLATE;  // raw deflate, no checksum of its own
    std::vector<uint8_t> in(static_cast<std::size_t>(
        std::min<uint64_t>(CHUNK, std::max<uint64_t>(entry.compressed_size, 1))));
    std::vector<uint8_t> out(CHUNK);
    uint64_t left = entry.compressed_size;
    uint64_t at = place.offset;
    for (;;) {
        bool fed = false;
        if (stream.avail_in == 0 && left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, in.size()));
            if (!source.read_at(at, in.data(), n)) {
                return fail(DataStatus::bad, "cannot read the entry data");
            }
            at += n;
            left -= n;
            stream.next_in = in.data();
            stream.avail_in = static_cast<uint32_t>(n);
            fed = true;
        }
        uint32_t avail_in = stream.avail_in;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uint32_t>(out.size());
        int ret = isal_inflate(&stream);
        std::size_t got = out.size() - stream.avail_out;
        if (got > entry.uncompressed_size - produced) {
            return fail(DataStatus::bad, "inflates to more than its size of " +
                                             std::to_string(entry.uncompressed_size));
        }
        if (got > 0) {
            crc = crc32_gzip_refl(crc, out.data(), got);
            if (!sink(out.data(), got)) return fail(DataStatus::sink_failed, "write failed");
            produced += got;
        }
        if (stream.block_state == ISAL_BLOCK_FINISH) break;
        if (ret < 0) {
            return fail(DataStatus::bad,
                        std::string("invalid compressed data (") + inflate_error(ret) + ")");
        }
        // No output and no input taken: the stream wants bytes that are not
        // there.
        if (got == 0 && !fed && stream.avail_in == avail_in) {
            if (stream.avail_in == 0 && left == 0) {
                return fail(DataStatus::bad, "compressed data ends early");
            }
            return fail(DataStatus::bad, "inflater error " + std::to_string(ret));
        }
    }
    // The inflater holds whole bytes it read ahead in its bit buffer: they
    // count as left over too.
    uint64_t unused = stream.avail_in + static_cast<uint64_t>(stream.read_in_length / 8) + left;
    if (unused != 0) return fail(DataStatus::bad, "compressed data ends before its recorded size");
    return {};
}

uint64_t read64(const uint8_t* p) {
    return kuv::get32(p) | static_cast<uint64_t>(kuv::get32(p + 4)) << 32;
}

// Checks the data descriptor behind the data against the central header.  Its
// signature is optional in the format, and its sizes are 8 bytes each behind
// a local header with a ZIP64 block, or where a writer streamed an entry past
// 4 GiB; every form is tried, the 64-bit ones first where ZIP64 is in play,
// and the descriptor is good when one of them agrees.
DataResult check_descriptor(Source& source, const Archive& archive, const Entry& entry,
                            const DataPlace& place) {
    constexpr std::size_t LONGEST = 24;
    uint64_t at = place.offset + entry.compressed_size;
    uint64_t room = archive.central_start - at;
    bool wide_first =
        place.zip64 || entry.compressed_size >= 0xFFFFFFFF || entry.uncompressed_size >= 0xFFFFFFFF;
    bool seen = false;
    for (bool wide : {wide_first, !wide_first}) {
        for (bool signature : {true, false}) {
            std::size_t length = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
            uint8_t d[LONGEST];
            if (room < length || !source.read_at(at, d, length)) continue;
            seen = true;
            if (signature && kuv::get32(d) != kuv::DESCRIPTOR_SIGNATURE) continue;
            const uint8_t* values = signature ? d + 4 : d;
            uint64_t compressed = wide ? read64(values + 4) : kuv::get32(values + 4);
            uint64_t uncompressed = wide ? read64(values + 12) : kuv::get32(values + 8);
            if (kuv::get32(values) == entry.crc && compressed == entry.compressed_size &&
                uncompressed == entry.uncompressed_size) {
                return {};
            }
        }
    }
    if (!seen) return fail(DataStatus::bad, "data descriptor missing");
    return fail(DataStatus::bad, "data descriptor disagrees with the central directory");
}

// The entry's data through `sink`, by its method.
DataResult method_data(Source& source, const Entry& entry, const DataPlace& place, const Sink& sink,
                       uint32_t& crc, uint64_t& produced) {
    switch (method_of(entry.method)) {
        case kuv::METHOD_STORE:
            return copy_stored(source, entry, place, sink, crc, produced);
        case kuv::METHOD_DEFLATE:
            return inflate_data(source, entry, place, sink, crc, produced);
    }
    return fail(DataStatus::unsupported,
                "compression method " + std::to_string(entry.method) + " not supported");
}

}  // namespace

DataResult read_entry_data(Source& source, const Archive& archive, const Entry& entry,
                           const DataPlace& place, const Sink& sink) {
    if ((entry.flags & FLAG_ENCRYPTED) != 0) {
        return fail(DataStatus::unsupported, "encrypted entry, not supported");
    }
    uint32_t crc = 0;
    uint64_t produced = 0;
    DataResult r = method_data(source, entry, place, sink, crc, produced);
    if (r.status != DataStatus::ok) return r;
    if (produced != entry.uncompressed_size) {
        return fail(DataStatus::bad, "size " + std::to_string(produced) + ", should be " +
                                         std::to_string(entry.uncompressed_size));
    }
    if (crc != entry.crc) {
        return fail(DataStatus::bad,
                    "bad CRC " + hex32(crc) + " (should be " + hex32(entry.crc) + ")");
    }
    if ((place.local_flags & kuv::FLAG_DATA_DESCRIPTOR) != 0) {
        return check_descriptor(source, archive, entry, place);
    }
    return {};
}

bool ReadAhead::read_at(uint64_t offset, void* buffer, std::size_t length) {
    uint64_t total = below_.size();
    if (offset > total || length > total - offset) return false;
    if (length == 0) return true;
    if (length >= window_) return below_.read_at(offset, buffer, length);
    if (offset < start_ || offset - start_ > buffer_.size() ||
        length > buffer_.size() - (offset - start_)) {
        std::size_t fill = static_cast<std::size_t>(std::min<uint64_t>(window_, total - offset));
        buffer_.resize(fill);
        if (!below_.read_at(offset, buffer_.data(), fill)) {
            // The window may reach bytes that cannot be read; the ones asked
            // for are tried on their own.
            buffer_.clear();
            return below_.read_at(offset, buffer, length);
        }
        start_ = offset;
    }
    std::memcpy(buffer, buffer_.data() + (offset - start_), length);
    return true;
}

}  // namespace vurt
