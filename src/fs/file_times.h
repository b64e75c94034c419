// File times, attributes and modes: MS-DOS times both ways, the one question
// every part asks of a file (query_file), and setting a file's time and mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "common/dos_time.h"

namespace kuv {

// The latest MS-DOS time, 2107-12-31 23:59:58: later years clamp to it.
inline constexpr DosDateTime DOS_TIME_MAX = 0xFF9FBF7D;

// Years before 1980 give 1980-01-01 00:00:00; years after 2107 give
// DOS_TIME_MAX.
[[nodiscard]] DosDateTime make_dos_time(int year, int month, int day, int hour, int minute,
                                        int second);
// Calendar time to MS-DOS time through local time (TZ), rounded up to an even
// second.
[[nodiscard]] DosDateTime unix_to_dos_time(int64_t time);
// Rounds a calendar time up to an even second (MS-DOS times count in steps of
// two seconds); the largest value stays as it is instead of overflowing.
[[nodiscard]] int64_t round_up_even(int64_t time);
// MS-DOS time to calendar time through local time.
[[nodiscard]] int64_t dos_to_unix_time(DosDateTime dos_time);
// True when unix_to_dos_time(time) cannot hold the time and gives the nearest
// end of the MS-DOS range instead (a local year before 1980 or after 2107).
[[nodiscard]] bool dos_time_clamped(int64_t time);

// The latest time a run records, from SOURCE_DATE_EPOCH (decimal seconds
// since 1970) when it is set and valid: every later file time is examined as
// this one, so that archives of the same files made on different days are
// the same (the reproducible-builds convention).  None otherwise.
[[nodiscard]] std::optional<int64_t> recorded_time_limit();

// The volume label that -$ added (filled by the directory scan).
struct VolumeLabelState {
    std::string name;
    DosDateTime time = 0;
    uint32_t attributes = 0;
    int64_t unix_time = 0;
};

// What examining a file tells of its size: the size of a regular file; that
// there is none to know in advance (a directory, a device, a pipe); that the
// name is the volume label (no data at all); or, before anything was
// examined, nothing.
struct FileSize {
    enum class Kind : uint8_t { not_examined, regular, unknown, volume_label };
    Kind kind = Kind::not_examined;
    uint64_t bytes = 0;  // of a regular file

    [[nodiscard]] static FileSize regular_file(uint64_t size) { return {Kind::regular, size}; }
    // True for a regular file, whose size is `bytes`.
    [[nodiscard]] bool known() const { return kind == Kind::regular; }
    bool operator==(const FileSize&) const = default;
};

// Examines a disk name, "-" (standard input) or the volume label (when
// `volume_label` is given: the label read by the scan, whose name this is).  Fills the optional
// outputs: attributes (in the high 16 bits the mode an entry records: permission bits with the file
// type directory or regular file, for standard input a regular file with 0666 less the umask; the
// MS-DOS attribute byte in the low 16; the label has the byte only), size (see FileSize) and times
// (none later than recorded_time_limit()).
// Returns the modification time as a DosDateTime, 0 when the file cannot be examined (outputs
// untouched).
// With `keep_links` a symbolic link is examined as itself (-y): its mode has the link type and its
// size is that of its target's name.
[[nodiscard]] DosDateTime query_file(const std::string& name, uint32_t* attributes, FileSize* size,
                                     FileTimes* times,
                                     const VolumeLabelState* volume_label = nullptr,
                                     bool keep_links = false);
// query_file for a file examined by the caller (stat or fstat): `status` is
// what it found.
[[nodiscard]] DosDateTime query_status(const struct stat& status, uint32_t* attributes,
                                       FileSize* size, FileTimes* times);

// Sets access and modification time; 0 on success.
[[nodiscard]] int set_file_time(const std::string& name, DosDateTime dos_time);
// The MS-DOS attribute byte of a file, -1 when it cannot be read.
[[nodiscard]] int get_dos_attributes(const std::string& name);
// The mode bits of the file status (st_mode), 0 when it cannot be examined.
[[nodiscard]] unsigned get_file_mode(const std::string& name);
// Applies saved permission bits (mode & 07777); 0 on success.
int set_file_mode(const std::string& name, unsigned mode);

}  // namespace kuv
