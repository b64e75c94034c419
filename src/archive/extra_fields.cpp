// The Unix times of extra fields, the Zip64 block lookup and the extended
// timestamp of new entries.
#include "archive/extra_fields.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "archive/record_layout.h"
#include "common/errors.h"

namespace kuv {

namespace {

// Times in the Unix fields are signed 32-bit seconds.
int64_t get_time(const uint8_t* p) {
    return static_cast<int32_t>(get32(p));
}

// The NTFS field counts 100 ns ticks since 1601-01-01 00:00 UTC in 64 bits:
// 4 reserved bytes, then tagged attributes; tag 1 holds the modification,
// access and creation times.
constexpr uint16_t EXTRA_NTFS = 0x000A;
constexpr uint16_t NTFS_TAG_TIMES = 0x0001;
constexpr std::size_t NTFS_TIMES_SIZE = 24;
constexpr std::size_t NTFS_FIELD_SIZE = 4 + 4 + 4 + NTFS_TIMES_SIZE;
static_assert(NTFS_FIELD_SIZE == 36);
constexpr int64_t NTFS_TICKS_PER_SECOND = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t NTFS_EPOCH_OFFSET = 11'644'473'600;
// The seconds the 64-bit tick count can hold after 1970 (some 28,000 years).
constexpr int64_t NTFS_LAST_SECOND =
    static_cast<int64_t>(UINT64_MAX / NTFS_TICKS_PER_SECOND) - NTFS_EPOCH_OFFSET - 1;

// Seconds since 1970 of a tick count, rounded down to the second.
int64_t ntfs_to_unix(uint64_t ticks) {
    return static_cast<int64_t>(ticks / NTFS_TICKS_PER_SECOND) - NTFS_EPOCH_OFFSET;
}

// The times of an NTFS field's data (`size` bytes); false when it has no
// complete time attribute.
bool scan_ntfs_times(const uint8_t* data, std::size_t size, FileTimes& times) {
    std::size_t pos = 4;  // reserved
    while (size >= pos + 4) {
        const uint16_t tag = get16(data + pos);
        const std::size_t length = get16(data + pos + 2);
        if (length > size - pos - 4) return false;
        if (tag == NTFS_TAG_TIMES && length >= NTFS_TIMES_SIZE) {
            const uint8_t* t = data + pos + 4;
            times.modification = ntfs_to_unix(get64(t));
            times.access = ntfs_to_unix(get64(t + 8));
            times.status_change = ntfs_to_unix(get64(t + 16));
            return true;
        }
        pos += 4 + length;
    }
    return false;
}

}  // namespace

unsigned scan_extra_times(const uint8_t* area, std::size_t length, bool central, FileTimes* times) {
    unsigned flags = 0;
    bool newer_seen = false;  // a UT or Ux block came first: a later UX does not count
    if (area == nullptr || length == 0) return 0;

    // An NTFS field holds 64-bit times: it wins over the 32-bit Unix fields
    // wherever it stands.
    FileTimes ntfs;
    bool ntfs_seen = false;

    std::size_t pos = 0;
    while (length - pos >= 4) {
        uint16_t id = get16(area + pos);
        std::size_t size = get16(area + pos + 2);
        if (size > length - pos - 4) break;  // a truncated last block is ignored
        const uint8_t* data = area + pos + 4;

        switch (id) {
            case EXTRA_TIMESTAMP:
                flags = 0;
                newer_seen = true;
                if (size >= 1 && times != nullptr) {
                    std::size_t idx = 1;
                    flags |= data[0];
                    if (flags & 1) {
                        if (size >= 5) {
                            times->modification = get_time(data + 1);
                            idx = 5;
                        } else {
                            flags &= ~1u;
                        }
                    }
                    // A central field carries only the modification time; its
                    // flags still tell which times the local field holds.
                    if (!central) {
                        if (flags & 2) {
                            if (idx + 4 <= size) {
                                times->access = get_time(data + idx);
                                idx += 4;
                            } else {
                                flags &= ~2u;
                            }
                        }
                        if (flags & 4) {
                            if (idx + 4 <= size) {
                                times->status_change = get_time(data + idx);
                            } else {
                                flags &= ~4u;
                            }
                        }
                    }
                }
                break;
            case EXTRA_UNIX_OLD:
                if (size >= 8 && !newer_seen && times != nullptr) {
                    times->access = get_time(data);
                    times->modification = get_time(data + 4);
                    flags |= 3;
                }
                break;
            case EXTRA_UNIX_IDS:
                if (!newer_seen) {
                    flags = 0;
                    newer_seen = true;
                }
                break;
            case EXTRA_NTFS:
                if (!ntfs_seen) ntfs_seen = scan_ntfs_times(data, size, ntfs);
                break;
            default:
                break;
        }
        pos += 4 + size;
    }
    if (ntfs_seen) {
        if (times != nullptr) *times = ntfs;
        return 7;
    }
    return flags;
}

unsigned entry_unix_times(const ArchiveEntry& entry, FileTimes& times, bool tz_known) {
    if (!tz_known) return 0;
    std::size_t local_length =
        std::min<std::size_t>(entry.local_extra_length, entry.local_extra().size());
    unsigned flags = scan_extra_times(entry.local_extra().data(), local_length, false, &times);
    if (flags == 0 && entry.central_extra_length != 0 && !entry.extra_shared) {
        std::size_t central_length =
            std::min<std::size_t>(entry.central_extra_length, entry.central_extra().size());
        return scan_extra_times(entry.central_extra().data(), central_length, true, &times);
    }
    return flags;
}

const uint8_t* find_zip64_block(ExtraBytes extra, std::size_t length, std::size_t& size) {
    length = std::min(length, extra.size());
    std::size_t pos = 0;
    while (length - pos >= 4) {
        std::size_t block = get16(&extra[pos + 2]);
        if (block > length - pos - 4) return nullptr;
        if (get16(&extra[pos]) == EXTRA_ZIP64) {
            size = block;
            return &extra[pos + 4];
        }
        pos += 4 + block;
    }
    return nullptr;
}

uint64_t unix_to_ntfs(int64_t seconds) {
    if (seconds <= -NTFS_EPOCH_OFFSET) return 0;
    if (seconds > NTFS_LAST_SECOND) seconds = NTFS_LAST_SECOND;
    return static_cast<uint64_t>(seconds + NTFS_EPOCH_OFFSET) *
           static_cast<uint64_t>(NTFS_TICKS_PER_SECOND);
}

bool fits_extended_timestamp(int64_t seconds) {
    return seconds >= 0 && seconds <= std::numeric_limits<int32_t>::max();
}

int add_time_extra_field(ArchiveEntry& entry, const FileTimes& times, bool tz_known,
                         bool dos_clamped) {
    // Without a known zone the calendar times cannot be trusted.
    if (!tz_known) return E_OK;
    std::vector<uint8_t> field;
    if (fits_extended_timestamp(times.modification) && !dos_clamped) {
        field.resize(TIMESTAMP_FIELD_SIZE);
        put16(field.data(), EXTRA_TIMESTAMP);
        put16(field.data() + 2, static_cast<uint16_t>(TIMESTAMP_FIELD_SIZE - 4));
        field[4] = 0x01;  // modification time present
        put32(field.data() + 5, static_cast<uint32_t>(static_cast<int32_t>(times.modification)));
    } else {
        // Readers take a negative or wrapped 32-bit time for one far in the
        // future, and the MS-DOS fields hold only 1980 to 2107: the 64-bit
        // field keeps the time exact.  Its access and creation times repeat
        // the modification time, so that reading a file does not change the
        // archive made from it.
        field.assign(NTFS_FIELD_SIZE, 0);
        put16(field.data(), EXTRA_NTFS);
        put16(field.data() + 2, static_cast<uint16_t>(NTFS_FIELD_SIZE - 4));
        put16(field.data() + 8, NTFS_TAG_TIMES);
        put16(field.data() + 10, static_cast<uint16_t>(NTFS_TIMES_SIZE));
        const uint64_t ticks = unix_to_ntfs(times.modification);
        for (std::size_t i = 0; i < 3; ++i) put64(field.data() + 12 + 8 * i, ticks);
    }
    const auto size = static_cast<uint16_t>(field.size());
    entry.set_extra_fields(field, field);
    entry.local_extra_length = size;
    entry.central_extra_length = size;
    entry.extra_shared = true;
    return E_OK;
}

}  // namespace kuv
