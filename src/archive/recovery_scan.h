// The recovery scan's shared state (archive/recovery.h) and the parts its
// two walks have in common.  The scan is spread over four files:
// recovery.cpp (the local headers and the run of the scan),
// recovery_central.cpp (what a surviving central directory knows),
// recovery_trusting.cpp (the walk of -F) and recovery_checking.cpp (the walk
// of -FF).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/data_check.h"
#include "archive/entry.h"
#include "archive/record_layout.h"

namespace kuv::recovery {

inline constexpr uint16_t FLAG_ENCRYPTED = 0x0001;

// The settings the scan reads, taken once.
struct RecoveryOptions {
    int fix_mode = 0;
    bool quiet = false;
    bool dos_names = false;
    std::string archive;
    std::FILE* stream = stdout;  // progress messages
};

// What a surviving central header says of one entry.
struct KnownEntry {
    uint64_t offset = 0;  // as recorded
    std::string name;
    CheckValues values;
    uint16_t version_made_by = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    std::vector<uint8_t> extra;
    std::string comment;
};

struct CentralDirectory {
    std::vector<KnownEntry> entries;
    std::unordered_map<uint64_t, std::size_t> by_offset;  // real offset -> index
    int64_t shift = 0;                                    // real offset - recorded offset
    bool end_intact = false;
    std::string comment;

    // Where an entry recorded at `recorded` really starts; false when the
    // shift takes it before the start of the file or past any file.
    bool real_offset(uint64_t recorded, uint64_t& real) const {
        int64_t r = 0;
        if (__builtin_add_overflow(static_cast<int64_t>(recorded), shift, &r) || r < 0) {
            return false;
        }
        real = static_cast<uint64_t>(r);
        return true;
    }
};

struct Scan {
    Scan(std::FILE* f, std::list<ArchiveEntry>& l) : in(f), list(l) {}
    ScanInput in;
    std::list<ArchiveEntry>& list;
    RecoveryOptions options;
    uint32_t attributes = 0;
    CentralDirectory central;
    uint64_t p = 0;    // the offset of the signature in `sig`
    uint32_t sig = 0;  // the signature where the walk stands
    bool lost = false;
    std::unordered_set<uint64_t> visited;  // local headers the -FF walk read
    // -FF: the bytes of every entry kept, header to end of data (start ->
    // end), so that no byte is kept twice as parts of different entries.
    std::map<uint64_t, uint64_t> kept;
};

// ------------------------------------------------------------ central

// Finds an end record that ends the file exactly (its comment reaching the
// last byte) and reads the central directory it points at.
void read_intact_end(ScanInput& in, CentralDirectory& central);
// Indexes the entries of `central` by their real offsets.
void index_central(CentralDirectory& central);
// Without an intact end record, the headers the walk ended at.
void read_central_at_walk_end(Scan& s);
// The central header for the local header at `offset`, when it names `name`.
[[nodiscard]] const KnownEntry* known_entry(const CentralDirectory& central, uint64_t offset,
                                            std::string_view name);
// Drops the Zip64 block of an extra field.
void strip_zip64_block(std::vector<uint8_t>& extra);
// Takes what the central directory knows of every entry whose central
// header agrees with it.
void take_central_knowledge(Scan& s);

// ------------------------------------------------------------ local headers

enum class HeaderRead { whole, cut, zero_name };

// The signature at `at`, or 0 where none can be read.
[[nodiscard]] uint32_t read_signature_at(ScanInput& in, uint64_t at);
// Reads the local header whose signature stands at s.p into `e`.
[[nodiscard]] HeaderRead read_local_header(Scan& s, ArchiveEntry& e,
                                           std::array<uint8_t, LOCAL_HEADER_SIZE>& h);
// True when the local header gives the sizes itself.
[[nodiscard]] bool header_sizes_known(const std::array<uint8_t, LOCAL_HEADER_SIZE>& h,
                                      const ArchiveEntry& e);
// True when every size the local header marks was found in its Zip64 block.
[[nodiscard]] bool marked_sizes_resolved(const ArchiveEntry& e);
[[nodiscard]] uint64_t data_start_of(const ArchiveEntry& e);
// "reading NAME", unless quiet.
void announce(const Scan& s, const ArchiveEntry& e);

// ------------------------------------------------------------ the walks

// -F: the walk that trusts every recorded size, then the check of every
// entry it found.
[[nodiscard]] int walk_trusting_sizes(Scan& s);
void check_trusted_entries(Scan& s);

// -FF: the walk that checks the data of every entry, then the entries an
// intact central directory knows and the walk passed over.
[[nodiscard]] int walk_checking_data(Scan& s);
void recover_passed_over(Scan& s, uint64_t preamble);

}  // namespace kuv::recovery
