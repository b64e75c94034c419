// The extractor's reading of outside bytes: the end record and central
// directory, every local header, the inflated data with its checks, and the
// splitting of entry names into safe path components.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vurt/vurt_archive.cpp"
#include "vurt/vurt_data.cpp"
#include "vurt/vurt_extract.cpp"
#include "vurt/vurt_local.cpp"
#include "vurt/vurt_names.cpp"
#include "vurt/vurt_walk.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vurt::MemorySource source(data, size);
    vurt::Archive archive;
    std::string why;
    // An archive without an end record offers what walking its local headers
    // found: the same bounds hold for those entries.
    vurt::OpenStatus status = vurt::open_archive(source, archive, why);
    if (status != vurt::OpenStatus::ok && status != vurt::OpenStatus::cut) return 0;
    vurt::ClaimedSpans claimed;
    uint64_t claimed_total = 0;
    for (const vurt::Entry& entry : archive.entries) {
        std::vector<std::string> parts;
        if (vurt::split_entry_name(entry.name, parts, why)) {
            for (const std::string& part : parts) {
                if (part.empty() || part == "." || part == ".." ||
                    part.find('/') != std::string::npos)
                    std::abort();
                // ".." between backslashes counts as well.
                std::string pieces = "\\" + part + "\\";
                if (pieces.find("\\..\\") != std::string::npos) std::abort();
            }
        }
        vurt::DataPlace place;
        if (!vurt::locate_data(source, archive, entry, place, why)) continue;
        if (place.offset + entry.compressed_size > archive.central_start) std::abort();
        // Entries read never share bytes, so together they read no more than
        // the file holds before its central directory.
        if (!vurt::claim_entry(claimed, archive, entry, place, why)) continue;
        claimed_total += place.offset + entry.compressed_size - archive.shift - entry.header_offset;
        if (claimed_total > archive.central_start) std::abort();
        uint64_t produced = 0;
        vurt::DataResult r = vurt::read_entry_data(source, archive, entry, place,
                                                   [&produced](const uint8_t*, std::size_t n) {
                                                       produced += n;
                                                       return true;
                                                   });
        // However the data is damaged, no more than the recorded size comes out.
        if (produced > entry.uncompressed_size) std::abort();
        if (r.status == vurt::DataStatus::ok && produced != entry.uncompressed_size) std::abort();
    }
    return 0;
}
