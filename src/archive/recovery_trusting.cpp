// The walk of -F: from one local header to the next by the sizes each one
// records, then the check of every entry found.
#include <array>
#include <string>

#include "archive/data_check.h"
#include "archive/record_layout.h"
#include "archive/recovery_scan.h"
#include "common/errors.h"

namespace kuv::recovery {

namespace {

// -F: the data of an entry with a descriptor end where the descriptor says.
int find_descriptor_trusting(Scan& s, ArchiveEntry& z, uint64_t data_start) {
    // Behind a local Zip64 block the descriptor has 8-byte sizes.
    const std::size_t length = z.local_zip64 ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE;
    auto compressed_of = [&](const uint8_t* d) -> uint64_t {
        return z.local_zip64 ? get64(d + 8) : get32(d + 8);
    };
    std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> d{};
    uint64_t s_size = z.compressed_size;
    uint64_t end = data_start + s_size;
    if (s_size == 0) {
        // The data's length is unknown: the descriptor found by search
        // must record exactly the distance walked to it.
        uint64_t q = data_start;
        bool found = false;
        s.in.seek(q);
        while (!found) {
            uint32_t sig = search_signature(s.in, q, {DESCRIPTOR_SIGNATURE});
            if (sig == 0) break;
            std::array<uint8_t, ZIP64_DESCRIPTOR_SIZE> w{};
            s.in.seek(q);
            if (!s.in.read_exact(w.data(), length)) break;
            found = q == data_start + compressed_of(w.data());
            if (found) d = w;
            s.in.seek(++q);
        }
        if (!found) {
            if (s.in.failed()) return s.in.failure();
            warn("bad extended local header for ", z.display_name());
            return E_BAD_STRUCTURE;
        }
        s_size = compressed_of(d.data());
        end = data_start + s_size;
    } else {
        s.in.seek(end);
        if (!s.in.read_exact(d.data(), length) ||
            get32(&d[descriptor_field::SIGNATURE]) != DESCRIPTOR_SIGNATURE) {
            if (s.in.failed()) return s.in.failure();
            warn("extended local header not found for ", z.display_name());
            return E_BAD_STRUCTURE;
        }
    }
    // A writer that learnt only at the end that the sizes need 64 bits gives
    // a 24-byte descriptor behind a header without a Zip64 block: taken when
    // a header follows it and none follows the 16-byte reading.
    bool wide = z.local_zip64;
    if (!wide) {
        auto header_at = [&](uint64_t at) {
            uint32_t sig = read_signature_at(s.in, at);
            return sig == LOCAL_SIGNATURE || sig == CENTRAL_SIGNATURE || sig == END_SIGNATURE;
        };
        if (!header_at(end + DESCRIPTOR_SIZE)) {
            s.in.seek(end);
            wide = s.in.read_exact(d.data(), ZIP64_DESCRIPTOR_SIZE) &&
                   get64(&d[zip64_descriptor_field::COMPRESSED_SIZE]) == s_size &&
                   header_at(end + ZIP64_DESCRIPTOR_SIZE);
        }
        if (s.in.failed()) return s.in.failure();
    }
    z.crc = get32(&d[descriptor_field::CRC]);
    z.compressed_size = s_size;
    z.uncompressed_size = wide ? get64(&d[zip64_descriptor_field::UNCOMPRESSED_SIZE])
                               : get32(&d[descriptor_field::UNCOMPRESSED_SIZE]);
    s.p = end + (wide ? ZIP64_DESCRIPTOR_SIZE : DESCRIPTOR_SIZE);
    return E_OK;
}

}  // namespace

// -F: the walk that trusts every recorded size.
int walk_trusting_sizes(Scan& s) {
    while (s.sig == LOCAL_SIGNATURE) {
        check_interrupt();
        ArchiveEntry e;
        std::array<uint8_t, LOCAL_HEADER_SIZE> h{};
        HeaderRead r = read_local_header(s, e, h);
        if (r == HeaderRead::cut && s.in.position() < s.p + LOCAL_HEADER_SIZE) {
            if (s.in.failed()) return s.in.failure();
            break;  // the archive ends inside the fixed part of this header
        }
        if (r == HeaderRead::zero_name) {
            warn("zero-length name for entry #", std::to_string(s.list.size() + 1));
            return E_BAD_STRUCTURE;
        }
        if (r == HeaderRead::cut) return s.in.failure();
        if (!(e.local_flags & FLAG_DATA_DESCRIPTOR) && !marked_sizes_resolved(e)) {
            warn("Zip64 extra field too short for its marked fields in local header of ",
                 e.display_name());
            return E_BAD_STRUCTURE;
        }
        announce(s, e);
        uint64_t data_start = data_start_of(e);
        ArchiveEntry& z = s.list.emplace_back(std::move(e));
        if (z.local_flags & FLAG_DATA_DESCRIPTOR) {
            if (int rc = find_descriptor_trusting(s, z, data_start)) return rc;
        } else {
            s.p = data_start + z.compressed_size;
        }
        s.sig = read_signature_at(s.in, s.p);
        if (s.in.failed()) return s.in.failure();
    }
    return E_OK;
}

// -F: every entry whose data lie in the file must pass its check; one that
// does not is left out.  Entries cut short stay as the walk found them.
void check_trusted_entries(Scan& s) {
    for (auto it = s.list.begin(); it != s.list.end();) {
        check_interrupt();
        DataLayout layout;
        layout.data_start = data_start_of(*it);
        layout.method = it->compression_method;
        layout.encrypted = (it->local_flags & FLAG_ENCRYPTED) != 0;
        layout.header = CheckValues{it->crc, it->compressed_size, it->uncompressed_size};
        DataFinding f = check_recorded_data(s.in, layout);
        if (f.verdict == DataVerdict::failed) {
            warn(std::string("entry left out, ") + f.reason + ": ", it->display_name());
            s.lost = true;
            it = s.list.erase(it);
            continue;
        }
        if (f.verdict == DataVerdict::unchecked)
            warn("entry not checked (its method or encryption): ", it->display_name());
        ++it;
    }
}

}  // namespace kuv::recovery
