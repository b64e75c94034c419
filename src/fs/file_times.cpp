// MS-DOS times both ways, file status queries, and file times and modes.
#include "fs/file_times.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/file_status.h"
#include "platform/host.h"

namespace kuv {

namespace {

// The value make_dos_time gives for any year before 1980, and what unix_to_dos_time falls back to
// when not even the current time converts.
constexpr DosDateTime DOS_TIME_MIN = 0x00210000;  // 1980-01-01 00:00:00

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes year
// 2024, month 1.
DosDateTime dos_time_of(const std::tm& fields) {
    return make_dos_time(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                         fields.tm_min, fields.tm_sec);
}

}  // namespace

// Adding one and clearing the low bit gives 7 to 8 and 8 to 8 (9 cleared), and -3 to -2; unsigned
// arithmetic keeps the step defined, and at the maximum the increment is skipped so the value
// cannot wrap to the minimum.
int64_t round_up_even(int64_t time) {
    uint64_t bits = static_cast<uint64_t>(time);
    if (time != std::numeric_limits<int64_t>::max()) bits += 1;
    return static_cast<int64_t>(bits & ~uint64_t{1});
}

// Packs year-1980 from bit 25, month from 21, day from 16, hour from 11, minute from 5 and seconds
// halved in the low bits: 1980-01-01 00:00:00 gives (1<<21)|(1<<16), which is DOS_TIME_MIN, and
// second 59 is stored as 29.
DosDateTime make_dos_time(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return DOS_TIME_MIN;
    if (year > 2107) return DOS_TIME_MAX;
    // The fields are taken as they come (a caller may pass a day 0); unsigned
    // arithmetic keeps the shifts defined whatever their values.
    return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
           (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
           (static_cast<uint32_t>(minute) << 5) | (static_cast<uint32_t>(second) / 2);
}

// Year clamping happens in make_dos_time; a time that localtime_r cannot convert is replaced by
// the current time rather than failing.
DosDateTime unix_to_dos_time(int64_t time) {
    std::time_t rounded = static_cast<std::time_t>(round_up_even(time));
    std::tm fields{};
    if (localtime_r(&rounded, &fields) == nullptr) {
        std::time_t now = static_cast<std::time_t>(round_up_even(std::time(nullptr)));
        if (localtime_r(&now, &fields) == nullptr) return DOS_TIME_MIN;
    }
    return dos_time_of(fields);
}

// Unpacks the fields laid out by make_dos_time; mktime normalises out-of-range fields (day 0
// becomes the last day of the previous month) and returns -1 when it cannot.
int64_t dos_to_unix_time(DosDateTime dos_time) {
    std::tm fields{};
    fields.tm_sec = static_cast<int>((dos_time & 0x1F) * 2);
    fields.tm_min = static_cast<int>((dos_time >> 5) & 0x3F);
    fields.tm_hour = static_cast<int>((dos_time >> 11) & 0x1F);
    fields.tm_mday = static_cast<int>((dos_time >> 16) & 0x1F);
    fields.tm_mon = static_cast<int>((dos_time >> 21) & 0x0F) - 1;
    fields.tm_year = static_cast<int>((dos_time >> 25) & 0x7F) + 1980 - 1900;
    fields.tm_isdst = -1;  // let the zone rules decide on daylight saving
    return static_cast<int64_t>(std::mktime(&fields));
}

// Rounds exactly as unix_to_dos_time does, so both judge the same local year; a time localtime_r
// rejects counts as clamped here.
bool dos_time_clamped(int64_t time) {
    std::time_t rounded = static_cast<std::time_t>(round_up_even(time));
    std::tm fields{};
    if (localtime_r(&rounded, &fields) == nullptr) return true;
    const int year = fields.tm_year + 1900;
    return year < 1980 || year > 2107;
}

// Read on every call; rejects text with trailing characters ("12x"), values strtoll overflows
// (errno ERANGE) and negatives.
std::optional<int64_t> recorded_time_limit() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return std::nullopt;
    return static_cast<int64_t>(value);
}

namespace {

// What query_file gives, from a status and the modification time and entry
// mode to report.
DosDateTime fill_facts(const struct stat& status, int64_t modification, unsigned dos_byte,
                       unsigned mode, uint32_t* attributes, FileSize* size, FileTimes* times) {
    // The mode goes into the high half, the DOS byte into the low: a regular file with mode
    // 0100644 (0x81A4) gives 0x81A40000 | byte.
    if (attributes != nullptr) *attributes = ((mode & 0xFFFF) << 16) | dos_byte;
    if (size != nullptr) {
        // A link examined as itself is stored as the name of its target.
        *size = S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)
                    ? FileSize::regular_file(static_cast<uint64_t>(status.st_size))
                    : FileSize{FileSize::Kind::unknown, 0};
    }
    int64_t access = static_cast<int64_t>(status.st_atim.tv_sec);
    int64_t status_change = static_cast<int64_t>(status.st_ctim.tv_sec);
    // Each time is clamped separately, and the returned MS-DOS time is built from the clamped
    // modification time.
    if (const std::optional<int64_t> limit = recorded_time_limit()) {
        modification = std::min(modification, *limit);
        access = std::min(access, *limit);
        status_change = std::min(status_change, *limit);
    }
    if (times != nullptr) {
        times->access = access;
        times->modification = modification;
        times->status_change = status_change;
    }
    return unix_to_dos_time(modification);
}

}  // namespace

// Only whole seconds of the modification time are used; nanoseconds are dropped.
DosDateTime query_status(const struct stat& status, uint32_t* attributes, FileSize* size,
                         FileTimes* times) {
    return fill_facts(status, static_cast<int64_t>(status.st_mtim.tv_sec),
                      dos_attribute_byte(status), entry_mode(status.st_mode), attributes, size,
                      times);
}

DosDateTime query_file(const std::string& name, uint32_t* attributes, FileSize* size,
                       FileTimes* times, const VolumeLabelState* volume_label, bool keep_links) {
    // The label answers without touching the disk; `name` plays no part here.
    if (volume_label != nullptr) {
        if (attributes != nullptr) *attributes = volume_label->attributes;
        if (size != nullptr) *size = FileSize{FileSize::Kind::volume_label, 0};
        if (times != nullptr) {
            times->access = times->modification = times->status_change = volume_label->unix_time;
        }
        return volume_label->time;
    }

    // A directory given as "dir/" is examined as "dir"; the root stays "/".
    std::string path = name;
    // Only one slash goes: "dir//" becomes "dir/".
    if (path.size() > 1 && path.back() == '/') path.pop_back();

    struct stat status;
    // Standard input reports the current time, a DOS byte of 0 and a regular-file mode; with umask
    // 022 the permissions are 0644.
    if (path == "-") {
        if (fstat(STDIN_FILENO, &status) != 0) internal_error("fstat(stdin)");
        // Data from standard input is extracted as a new file would be made.
        const unsigned mode = S_IFREG | (0666 & ~static_cast<unsigned>(file_creation_mask()));
        return fill_facts(status, static_cast<int64_t>(std::time(nullptr)), 0, mode, attributes,
                          size, times);
    }
    const int examined = keep_links ? lstat(path.c_str(), &status) : stat(path.c_str(), &status);
    // On failure the outputs stay as the caller left them.
    if (examined != 0) return 0;
    return query_status(status, attributes, size, times);
}

// Access and modification both take the DOS time as read in local time; flags 0 means a symbolic
// link's target is changed.
int set_file_time(const std::string& name, DosDateTime dos_time) {
    struct timespec both[2];
    both[0].tv_sec = static_cast<std::time_t>(dos_to_unix_time(dos_time));
    both[0].tv_nsec = 0;
    both[1] = both[0];
    return utimensat(AT_FDCWD, name.c_str(), both, 0);
}

// stat follows links, so a link reports its target's byte.
int get_dos_attributes(const std::string& name) {
    struct stat status;
    if (stat(name.c_str(), &status) != 0) return -1;
    return static_cast<int>(dos_attribute_byte(status));
}

unsigned get_file_mode(const std::string& name) {
    struct stat status;
    if (stat(name.c_str(), &status) != 0) return 0;
    return static_cast<unsigned>(status.st_mode);
}

// Only permission, setuid, setgid and sticky bits reach chmod; file type bits are masked off.
int set_file_mode(const std::string& name, unsigned mode) {
    return chmod(name.c_str(), static_cast<mode_t>(mode & 07777));
}

}  // namespace kuv
