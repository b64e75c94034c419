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

// Times in extra fields are signed 32-bit seconds.
int64_t get_time(const uint8_t* p) {
    return static_cast<int32_t>(get32(p));
}

}  // namespace

unsigned scan_extra_times(const uint8_t* area, std::size_t length, bool central, FileTimes* times) {
    unsigned flags = 0;
    bool newer_seen = false;  // a UT or Ux block came first: a later UX does not count
    if (area == nullptr || length == 0) return 0;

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
            default:
                break;
        }
        pos += 4 + size;
    }
    return flags;
}

unsigned entry_unix_times(const ArchiveEntry& entry, FileTimes& times, bool tz_known) {
    if (!tz_known) return 0;
    std::size_t local_length =
        std::min<std::size_t>(entry.local_extra_length, entry.local_extra.size());
    unsigned flags = scan_extra_times(entry.local_extra.data(), local_length, false, &times);
    if (flags == 0 && entry.central_extra_length != 0 && !entry.extra_shared) {
        std::size_t central_length =
            std::min<std::size_t>(entry.central_extra_length, entry.central_extra.size());
        return scan_extra_times(entry.central_extra.data(), central_length, true, &times);
    }
    return flags;
}

const uint8_t* find_zip64_block(const std::vector<uint8_t>& extra, std::size_t length,
                                std::size_t& size) {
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

int add_time_extra_field(ArchiveEntry& entry, const FileTimes& times, bool tz_known) {
    // Without a known zone the calendar times cannot be trusted; a time that
    // does not fit the field's signed 32 bits is left to the MS-DOS time.
    if (!tz_known) return E_OK;
    if (times.modification < std::numeric_limits<int32_t>::min() ||
        times.modification > std::numeric_limits<int32_t>::max()) {
        return E_OK;
    }
    std::vector<uint8_t> field(TIMESTAMP_FIELD_SIZE);
    put16(field.data(), EXTRA_TIMESTAMP);
    put16(field.data() + 2, static_cast<uint16_t>(TIMESTAMP_FIELD_SIZE - 4));
    field[4] = 0x01;  // modification time present
    put32(field.data() + 5, static_cast<uint32_t>(static_cast<int32_t>(times.modification)));
    entry.local_extra = field;
    entry.central_extra = std::move(field);
    entry.local_extra_length = static_cast<uint16_t>(TIMESTAMP_FIELD_SIZE);
    entry.central_extra_length = static_cast<uint16_t>(TIMESTAMP_FIELD_SIZE);
    entry.extra_shared = true;
    return E_OK;
}

}  // namespace kuv
