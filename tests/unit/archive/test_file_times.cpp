// File times, attributes and modes, and the extended-timestamp field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "common/run_settings.h"
#include "fs/file_times.h"
#include "platform/host.h"
#include "support/capture.h"

namespace kuv {
namespace {

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
  public:
    // Keeps the old TZ only when one is set, so the destructor can tell an unset TZ from an empty
    // one. The tzset call makes the C library's local-time conversions read the new TZ value.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back exactly what was there before: the saved text, or no TZ at all, so later tests
    // that rely on the system zone still see it.
    ~ZoneGuard() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // An empty optional means TZ was unset, which is not the same as set to an empty string.
    std::optional<std::string> saved_;
};

// Turns calendar fields into a Unix time in UTC through timegm, whatever TZ says, so expected
// values never depend on the zone a test is checking.
int64_t utc_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<int64_t>(timegm(&fields));
}

// Packs fields the way the MS-DOS date and time word does: year minus 1980 from bit 25, month from
// 21, day from 16, hour from 11, minute from 5, and seconds halved in the low bits. For example,
// dos(1980, 1, 1, 0, 0, 0) is (1 << 21) | (1 << 16) = 0x00210000, the floor the tests expect for
// early times. An odd second packs like the even second below it.
constexpr DosDateTime dos(unsigned year, unsigned month, unsigned day, unsigned hour,
                          unsigned minute, unsigned second) {
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) |
           (second / 2);
}

TEST(MakeDosTime, PacksAndClampsYears) {
    struct Case {
        int year, month, day, hour, minute, second;
        DosDateTime expected;
    };
    // Years before 1980 clamp to 0x00210000, which is 1980-01-01 00:00:00, and years from 2108
    // clamp to DOS_TIME_MAX. In the 2000 case the odd 45 seconds packs as 44, since make_dos_time
    // keeps the 2-second field as given.
    const Case cases[] = {
        {1979, 12, 31, 23, 59, 59, 0x00210000},
        {1900, 5, 5, 5, 5, 5, 0x00210000},
        {1980, 1, 1, 0, 0, 0, 0x00210000},
        {2000, 6, 15, 12, 30, 45, dos(2000, 6, 15, 12, 30, 44)},
        {2107, 12, 31, 23, 59, 58, DOS_TIME_MAX},
        {2107, 12, 31, 23, 59, 59, DOS_TIME_MAX},
        {2108, 1, 1, 0, 0, 0, DOS_TIME_MAX},
        {9999, 1, 1, 0, 0, 0, DOS_TIME_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_dos_time(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
    // The year field holds 2107 - 1980 = 127, the largest value its 7 bits can take, so 23:59:58
    // on the last day of 2107 is the latest even second that can be packed.
    EXPECT_EQ(DOS_TIME_MAX, dos(2107, 12, 31, 23, 59, 58));
}

TEST(UnixToDosTime, RoundsUpToEvenSecondsInUtc) {
    ZoneGuard zone("UTC");
    struct Case {
        int64_t time;
        DosDateTime expected;
    };
    // Unlike make_dos_time, this conversion rounds an odd second up. 12:00:01 becomes 12:00:02,
    // and 1999-12-31 23:59:59 carries over into the next year as 2000-01-01 00:00:00. Times before
    // 1980, -1 among them, clamp to the floor.
    const Case cases[] = {
        {utc_time(2021, 3, 4, 12, 0, 1), dos(2021, 3, 4, 12, 0, 2)},
        {utc_time(2021, 3, 4, 12, 0, 2), dos(2021, 3, 4, 12, 0, 2)},
        {utc_time(1999, 12, 31, 23, 59, 59), dos(2000, 1, 1, 0, 0, 0)},
        {utc_time(1975, 7, 1, 10, 0, 0), 0x00210000},
        {-1, 0x00210000},
        {utc_time(2107, 12, 31, 23, 59, 58), DOS_TIME_MAX},
        {utc_time(2150, 1, 1, 0, 0, 0), DOS_TIME_MAX},
        // Beyond the signed 32-bit range: never wrapped to an early year.
        {int64_t{1} << 33, DOS_TIME_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unix_to_dos_time(c.time), c.expected) << "time " << c.time;
    }
}

TEST(UnixToDosTime, UsesTheLocalZone) {
    // The POSIX TZ string puts the zone one hour east of UTC, with summer time starting the last
    // Sunday of March and ending the last Sunday of October. The DOS fields hold local wall time,
    // so the same instant packs to a different hour in each season.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 12:00 UTC is 13:00 in winter and 14:00 in summer there.
    EXPECT_EQ(unix_to_dos_time(utc_time(2022, 1, 10, 12, 0, 0)), dos(2022, 1, 10, 13, 0, 0));
    EXPECT_EQ(unix_to_dos_time(utc_time(2022, 7, 10, 12, 0, 0)), dos(2022, 7, 10, 14, 0, 0));
}

TEST(DosToUnixTime, RoundTripsEvenSecondsInSeveralZones) {
    // The round trip can only hold for even seconds inside the DOS range, so every chosen time is
    // an even second. One zone has no daylight saving and two have their own rules. utc_time(2038,
    // 1, 19, 3, 14, 8) is 2^31, one second past the signed 32-bit range.
    for (const char* zone_name : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        ZoneGuard zone(zone_name);
        for (int64_t t : {utc_time(1980, 1, 1, 12, 0, 0), utc_time(2001, 2, 28, 23, 59, 58),
                          utc_time(2022, 7, 10, 12, 0, 0), utc_time(2038, 1, 19, 3, 14, 8),
                          utc_time(2100, 2, 28, 6, 30, 30)}) {
            EXPECT_EQ(dos_to_unix_time(unix_to_dos_time(t)), t) << zone_name << " " << t;
        }
        // DOS times carry 2-second steps, and these zones shift by whole hours, so the Unix time
        // that comes back is always even.
        EXPECT_EQ(dos_to_unix_time(dos(2021, 3, 4, 12, 0, 2)) % 2, 0) << zone_name;
    }
    // Each loop guard has already put TZ back when its iteration ended, so UTC is set again here
    // for the checks that follow.
    ZoneGuard utc("UTC");
    EXPECT_EQ(dos_to_unix_time(dos(2021, 3, 4, 12, 0, 2)), utc_time(2021, 3, 4, 12, 0, 2));
    EXPECT_EQ(dos_to_unix_time(DOS_TIME_MAX), utc_time(2107, 12, 31, 23, 59, 58));
}

// A scratch directory, removed with everything in it.
class FileTimesFiles : public ::testing::Test {
  protected:
    // Every file the fixture touches sits under the scratch directory, so it is removed with it.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The ASSERTs return from this helper only, not from the calling test. The creation mode 0644
    // is then reduced by the process umask.
    void write_file(const std::string& name, const std::string& content) const {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    // Sets access and modification to the same whole second, with zero nanoseconds. The name
    // passed in is already an absolute path from path().
    static void set_mtime(const std::string& name, int64_t t) {
        struct timespec both[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), both, 0), 0);
    }

    // scratch_ is declared before dir_, so it is built first; dir_'s initializer reads
    // scratch_.path().
    test::TempDir scratch_;
    std::string dir_ = scratch_.path();
};

TEST_F(FileTimesFiles, RegularFileReportsEverything) {
    ZoneGuard zone("UTC");
    write_file("data.txt", "hello world");
    int64_t t = utc_time(2020, 5, 6, 7, 8, 9);
    set_mtime(path("data.txt"), t);
    struct stat st;
    ASSERT_EQ(stat(path("data.txt").c_str(), &st), 0);

    uint32_t attributes = 0;
    FileSize size;
    FileTimes times;
    // The written time ends in an odd second, 09, so the DOS value rounds up to 10. The 11 bytes
    // are the length of "hello world".
    EXPECT_EQ(query_file(path("data.txt"), &attributes, &size, &times), dos(2020, 5, 6, 7, 8, 10));
    // The stat mode fills the upper 16 bits and 0x20 the low byte. The 0x8000 checked next is
    // S_IFREG, the octal 0100000 regular-file type.
    EXPECT_EQ(attributes, (static_cast<uint32_t>(st.st_mode) << 16) | 0x20);
    EXPECT_EQ(attributes >> 16 & 0x8000, 0x8000u);
    EXPECT_EQ(size, FileSize::regular_file(11));
    EXPECT_EQ(times.modification, t);
    EXPECT_EQ(times.access, st.st_atim.tv_sec);
    EXPECT_EQ(times.status_change, st.st_ctim.tv_sec);
    // The outputs are optional.
    EXPECT_EQ(query_file(path("data.txt"), nullptr, nullptr, nullptr), dos(2020, 5, 6, 7, 8, 10));
}

TEST_F(FileTimesFiles, AttributeByteFollowsTheModeAndHidesNothing) {
    write_file("plain", "x");
    write_file("locked", "x");
    ASSERT_EQ(chmod(path("locked").c_str(), 0444), 0);
    write_file(".profile", "x");
    ASSERT_EQ(mkdir(path(".hidden_dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    struct Case {
        std::string name;
        int byte;
    };
    // Mode 0444 adds 0x01 to a regular file's 0x20. Names that begin with a dot get no extra bit.
    // A directory gives 0x10 with or without its trailing slash. A FIFO and a device both give
    // 0x04, and a missing path gives -1.
    const Case cases[] = {
        {path("plain"), 0x20},        {path("locked"), 0x21},
        {path(".profile"), 0x20},     {path(".hidden_dir"), 0x10},
        {path(".hidden_dir/"), 0x10}, {path("pipe"), 0x04},
        {"/dev/null", 0x04},          {dir_, 0x10},
        {path("missing"), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_dos_attributes(c.name), c.byte) << c.name;
    }
}

TEST_F(FileTimesFiles, DirectoryWithOrWithoutSlashAndFifo) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0750), 0);
    // mkdir and mkfifo may lose bits to the umask, so chmod sets the exact modes the expectations
    // name.
    ASSERT_EQ(chmod(path("dir").c_str(), 0750), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0640), 0);
    ASSERT_EQ(chmod(path("fifo").c_str(), 0640), 0);
    for (const std::string& name : {path("dir"), path("dir/")}) {
        uint32_t attributes = 0;
        FileSize size;
        EXPECT_NE(query_file(name, &attributes, &size, nullptr), 0u) << name;
        EXPECT_EQ(size.kind, FileSize::Kind::unknown) << name;
        // 040750 is the directory type with its 0750 permissions. The FIFO below keeps its 0640
        // but is recorded with the regular type 0100000.
        EXPECT_EQ(attributes >> 16, 040750u) << name;
        EXPECT_EQ(attributes & 0xFFFF, 0x10u) << name;
    }
    // A FIFO is read as data: it records a regular file with its own bits.
    uint32_t attributes = 0;
    FileSize size;
    EXPECT_NE(query_file(path("fifo"), &attributes, &size, nullptr), 0u);
    EXPECT_EQ(size.kind, FileSize::Kind::unknown);
    EXPECT_EQ(attributes >> 16, 0100640u);
    EXPECT_EQ(attributes & 0xFFFF, 0x04u);
    // The root is examined as "/", not as an empty name.
    EXPECT_NE(query_file("/", &attributes, &size, nullptr), 0u);
    EXPECT_EQ(attributes & 0xFFFF, 0x10u);
}

TEST_F(FileTimesFiles, MissingFileLeavesOutputsUntouched) {
    // Both the attributes and the times start from values that the call must leave in place when
    // it fails. A FileSize that was never filled stays not_examined.
    uint32_t attributes = 0xDEADBEEF;
    FileSize size;
    FileTimes times{1, 2, 3};
    EXPECT_EQ(query_file(path("nothing/here"), &attributes, &size, &times), 0u);
    EXPECT_EQ(attributes, 0xDEADBEEFu);
    EXPECT_EQ(size.kind, FileSize::Kind::not_examined);
    EXPECT_EQ(times.access, 1);
    EXPECT_EQ(times.modification, 2);
    EXPECT_EQ(times.status_change, 3);
    EXPECT_EQ(get_file_mode(path("nothing")), 0u);
}

TEST_F(FileTimesFiles, NamesLongerThan256Characters) {
    std::string relative;
    // Each level must exist before the next is made, so the directories are created inside the
    // loop. Eight 40-character names, 7 slashes and "/file.bin" already come to 336 characters
    // before the scratch prefix.
    for (int i = 0; i < 8; ++i) {
        relative += (i ? "/" : "") + std::string(40, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(path(relative).c_str(), 0755), 0);
    }
    relative += "/file.bin";
    write_file(relative, std::string(1234, 'z'));
    std::string name = path(relative);
    ASSERT_GT(name.size(), 300u);
    FileSize size;
    EXPECT_NE(query_file(name, nullptr, &size, nullptr), 0u);
    EXPECT_EQ(size, FileSize::regular_file(1234));
}

TEST_F(FileTimesFiles, StandardInputReportsNowAndItsStatus) {
    write_file("input", std::string(77, 'i'));
    // Keeps a copy of the real stdin and puts the 77-byte file at descriptor 0. The file's own
    // descriptor is then closed, since descriptor 0 now holds it. The "-" name below refers to
    // standard input.
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    int fd = open(path("input").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);

    uint32_t attributes = 0;
    FileSize size;
    FileTimes times;
    int64_t before = std::time(nullptr);
    DosDateTime t = query_file("-", &attributes, &size, &times);
    int64_t after = std::time(nullptr);
    // Standard input is put back before the checks, so a failed expectation cannot leave it
    // redirected.
    dup2(saved, STDIN_FILENO);
    close(saved);

    EXPECT_EQ(size, FileSize::regular_file(77));
    EXPECT_EQ(attributes & 0xFFFF, 0u);
    // Whatever the input is, it records a regular file of 0666 less the umask.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(attributes >> 16, 0100000u | (0666u & ~static_cast<unsigned>(mask)));
    EXPECT_GE(times.modification, before);
    EXPECT_LE(times.modification, after);
    EXPECT_EQ(t, unix_to_dos_time(times.modification));
}

TEST_F(FileTimesFiles, TimeZoneIsKnownFromTzOrTheSystemZone) {
    write_file("zone", "TZif");
    const std::string zone = path("zone");
    const std::string missing = path("no-zone");
    struct Case {
        const char* tz;
        const std::string* zone_file;
        bool known;
    };
    // A non-empty TZ is known whatever the zone file. An empty TZ is never known. An unset TZ
    // depends on whether the zone file can be read.
    const Case cases[] = {
        {"UTC", &missing, true},  // TZ names the zone
        {"Europe/Paris", &zone, true},
        {"", &zone, false},  // set but empty: no zone, whatever the system says
        {"", &missing, false},
        {nullptr, &zone, true},  // unset: the system's zone
        {nullptr, &missing, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(time_zone_known(c.tz, c.zone_file->c_str()), c.known)
            << (c.tz ? c.tz : "(unset)") << " " << *c.zone_file;
    }
    // Root can read a mode-0 file anyway, so this case runs only for other users. Here the file
    // exists but cannot be read, which must count as no zone.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(zone.c_str(), 0), 0);
        EXPECT_FALSE(time_zone_known(nullptr, zone.c_str()));
    }
}

TEST(FileCreationMask, ReadsTheMaskWithoutChangingIt) {
    // Setting 027 first makes the expected mask known. Asking twice shows that reading it does not
    // change it, and the old mask is restored at the end.
    const mode_t saved = umask(027);
    EXPECT_EQ(file_creation_mask(), 027u);
    EXPECT_EQ(file_creation_mask(), 027u);
    umask(0);
    EXPECT_EQ(file_creation_mask(), 0u);
    umask(saved);
}

TEST_F(FileTimesFiles, VolumeLabelComesFromItsState) {
    VolumeLabelState label;
    label.name = "BACKUP";
    label.time = dos(2019, 1, 2, 3, 4, 6);
    label.attributes = 0x08;
    label.unix_time = 1546398246;
    uint32_t attributes = 0;
    FileSize size;
    FileTimes times;
    // With the label state passed in, a name equal to the label's name is answered from that
    // state. Attributes 0x08, kind volume_label, and its unix_time in all three times come back
    // without touching the file system.
    EXPECT_EQ(query_file("BACKUP", &attributes, &size, &times, &label), dos(2019, 1, 2, 3, 4, 6));
    EXPECT_EQ(attributes, 0x08u);
    EXPECT_EQ(size.kind, FileSize::Kind::volume_label);
    EXPECT_EQ(times.access, 1546398246);
    EXPECT_EQ(times.modification, 1546398246);
    EXPECT_EQ(times.status_change, 1546398246);
    // Without the label the same text is an ordinary (here missing) file.
    EXPECT_EQ(query_file("BACKUP", &attributes, &size, &times), 0u);
}

TEST_F(FileTimesFiles, SetFileTimeAndMode) {
    // A zone with daylight saving makes the DOS-to-Unix step depend on the zone; August falls in
    // its summer time.
    ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
    write_file("f", "x");
    DosDateTime when = dos(2015, 8, 9, 10, 11, 12);
    // Access and modification times both get the converted time. The even 12 seconds let
    // query_file give back the same DOS value.
    EXPECT_EQ(set_file_time(path("f"), when), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, dos_to_unix_time(when));
    EXPECT_EQ(st.st_atim.tv_sec, dos_to_unix_time(when));
    EXPECT_EQ(query_file(path("f"), nullptr, nullptr, nullptr), when);
    EXPECT_NE(set_file_time(path("missing"), when), 0);

    // All permission bits are applied, not only the write bit; the type bits
    // of a saved st_mode are ignored.
    for (unsigned mode : {0100604u, 0100750u, 0102755u, 0100444u}) {
        EXPECT_EQ(set_file_mode(path("f"), mode), 0);
        // Only the low 12 bits of the given mode are expected to come back, with setuid, setgid
        // and sticky bits kept, plus the regular-file type. For example 0102755 reads back as
        // 02755 | S_IFREG.
        EXPECT_EQ(get_file_mode(path("f")), (mode & 07777) | S_IFREG) << std::oct << mode;
    }
    EXPECT_NE(set_file_mode(path("missing"), 0644), 0);
}

TEST(TimeExtraField, NineBytesSharedByBothHeaders) {
    struct Case {
        int64_t time;
        std::vector<uint8_t> bytes;
    };
    // Each block is 9 bytes: the id bytes 0x55 0x54, the data length 5, flag 1 for modification
    // only, and the time in little-endian order, so 0x12345678 is stored as 78 56 34 12. The
    // access (5) and status-change (7) times are not written.
    const Case cases[] = {
        {0x12345678, {0x55, 0x54, 0x05, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12}},
        {0, {0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {0x7FFFFFFF, {0x55, 0x54, 0x05, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        ArchiveEntry entry;
        FileTimes times{5, c.time, 7};
        EXPECT_EQ(add_time_extra_field(entry, times, true), 0);
        EXPECT_EQ(entry.local_extra(), c.bytes);
        EXPECT_EQ(entry.central_extra(), c.bytes);
        EXPECT_EQ(entry.local_extra_length, 9);
        EXPECT_EQ(entry.central_extra_length, 9);
        EXPECT_TRUE(entry.extra_shared);
        FileTimes read_back;
        EXPECT_EQ(scan_extra_times(entry.local_extra().data(), entry.local_extra().size(), false,
                                   &read_back) &
                      1u,
                  1u);
        EXPECT_EQ(read_back.modification, c.time);
    }
}

TEST(TimeExtraField, NothingWithoutZone) {
    // Without a known zone no field is written at all, for a time that would fit as well as for a
    // negative one or one beyond 32 bits.
    for (int64_t time : {int64_t{1000}, int64_t{-5}, int64_t{1} << 40}) {
        ArchiveEntry entry;
        EXPECT_EQ(add_time_extra_field(entry, FileTimes{0, time, 0}, false), 0);
        EXPECT_TRUE(entry.local_extra().empty()) << time;
        EXPECT_TRUE(entry.central_extra().empty()) << time;
        EXPECT_EQ(entry.local_extra_length, 0) << time;
        EXPECT_EQ(entry.central_extra_length, 0) << time;
        EXPECT_FALSE(entry.extra_shared);
    }
}

// Times the extended timestamp cannot hold without doubt, and times the
// MS-DOS fields cannot hold, get the 64-bit NTFS field; the scan reads them
// back to the second.
TEST(TimeExtraField, NtfsFieldOutsideTheExtendedTimestamp) {
    struct Case {
        int64_t time;
        bool dos_clamped;
    };
    const Case cases[] = {
        {-11644473600, true},       // 1601-01-01 00:00:00, tick 0
        {-304948799, true},         // 1960-05-01 12:00:01
        {-2, true},                 // 1969-12-31 23:59:58
        {157766400, true},          // 1975-01-01: fits 32 bits, not the DOS fields
        {int64_t{1} << 31, false},  // 2038-01-19 03:14:08
        {7263205567, true},         // 2200-03-04 05:06:07
        {253402300799, true},       // 9999-12-31 23:59:59
        {int64_t{1} << 40, true},   // far beyond, still within the tick count
    };
    for (const Case& c : cases) {
        ArchiveEntry entry;
        EXPECT_EQ(add_time_extra_field(entry, FileTimes{5, c.time, 7}, true, c.dos_clamped), 0);
        // 36 bytes are the 4-byte block header, 4 reserved bytes, the attribute tag and its size
        // (2 bytes each), and three 8-byte times.
        ASSERT_EQ(entry.local_extra().size(), 36u) << c.time;
        EXPECT_EQ(entry.local_extra(), entry.central_extra());
        EXPECT_EQ(entry.local_extra_length, 36);
        EXPECT_EQ(entry.central_extra_length, 36);
        EXPECT_TRUE(entry.extra_shared);
        // The bytes are block id 0x000A with data length 0x20 (32), four reserved zeros, attribute
        // tag 1, and an attribute size of 0x18 (24) for the three times.
        const std::vector<uint8_t> head = {0x0A, 0x00, 0x20, 0x00, 0,    0,
                                           0,    0,    0x01, 0x00, 0x18, 0x00};
        EXPECT_EQ(
            std::vector<uint8_t>(entry.local_extra().begin(), entry.local_extra().begin() + 12),
            head);
        const uint64_t ticks = unix_to_ntfs(c.time);
        // All three stored times hold the modification time in ticks; the access (5) and
        // status-change (7) times given are not used.
        for (std::size_t i = 0; i < 3; ++i) {
            uint64_t stored = 0;
            for (std::size_t b = 0; b < 8; ++b) {
                stored |= uint64_t{entry.local_extra()[12 + 8 * i + b]} << (8 * b);
            }
            EXPECT_EQ(stored, ticks) << c.time << " time " << i;
        }
        for (bool central : {false, true}) {
            FileTimes read_back;
            // Unlike the extended timestamp, the NTFS field gives all three flags and the access
            // time even when scanned as central.
            EXPECT_EQ(scan_extra_times(entry.local_extra().data(), entry.local_extra().size(),
                                       central, &read_back),
                      7u);
            EXPECT_EQ(read_back.modification, c.time);
            EXPECT_EQ(read_back.access, c.time);
        }
    }
    // The Unix epoch in ticks, as the application note's example gives it.
    EXPECT_EQ(unix_to_ntfs(0), 116444736000000000u);
    // Times before 1601 clamp to tick 0 rather than wrapping.
    EXPECT_EQ(unix_to_ntfs(-11644473601), 0u);  // before 1601: the first tick
}

// Where both stand, the NTFS time wins over the 32-bit fields, in either order.
TEST(TimeExtraField, NtfsTimeWinsOverExtendedTimestamp) {
    ArchiveEntry ntfs_entry;
    ASSERT_EQ(add_time_extra_field(ntfs_entry, FileTimes{0, 7263205567, 0}, true, true), 0);
    const std::vector<uint8_t> ut = {0x55, 0x54, 0x05, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12};
    std::vector<uint8_t> ut_first = ut;
    ut_first.insert(ut_first.end(), ntfs_entry.local_extra().begin(),
                    ntfs_entry.local_extra().end());
    std::vector<uint8_t> ntfs_first = ntfs_entry.local_extra().copy();
    ntfs_first.insert(ntfs_first.end(), ut.begin(), ut.end());
    for (const auto& area : {ut_first, ntfs_first}) {
        FileTimes t;
        EXPECT_EQ(scan_extra_times(area.data(), area.size(), false, &t), 7u);
        EXPECT_EQ(t.modification, 7263205567);
    }
    // A field cut short inside its time attribute gives nothing of its own.
    std::vector<uint8_t> cut(ntfs_entry.local_extra().begin(), ntfs_entry.local_extra().end() - 1);
    // After the last byte is dropped, the length byte is set to 35 - 4 = 31, so the block is
    // well-formed but its 24-byte time attribute is cut. Only the UT block that follows counts.
    cut[2] = static_cast<uint8_t>(cut.size() - 4);
    cut.insert(cut.end(), ut.begin(), ut.end());
    FileTimes t;
    EXPECT_EQ(scan_extra_times(cut.data(), cut.size(), false, &t), 1u);
    EXPECT_EQ(t.modification, 0x12345678);
}

TEST(DosTimeClamped, OnlyOutsideTheMsDosYears) {
    ZoneGuard zone("UTC");
    // The check uses local time; in UTC the edges are 1980-01-01 00:00:00 and 2107-12-31 23:59:58,
    // and both are inside the range.
    EXPECT_TRUE(dos_time_clamped(utc_time(1979, 12, 31, 23, 59, 58)));
    EXPECT_FALSE(dos_time_clamped(utc_time(1980, 1, 1, 0, 0, 0)));
    EXPECT_FALSE(dos_time_clamped(utc_time(2107, 12, 31, 23, 59, 58)));
    EXPECT_TRUE(dos_time_clamped(utc_time(2108, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(dos_time_clamped(utc_time(1960, 5, 1, 12, 0, 1)));
}

TEST_F(FileTimesFiles, SourceDateEpochCapsExaminedTimes) {
    write_file("f", "x");
    const std::string f = path("f");
    set_mtime(f, 2000000000);
    struct Case {
        const char* value;  // null: unset
        int64_t seen;
    };
    // A value below the file's time, 1500000000, lowers it; a value above, 2100000000, leaves it
    // alone. Empty text, text with trailing letters and a negative value are all ignored.
    const Case cases[] = {
        {nullptr, 2000000000}, {"1500000000", 1500000000}, {"2100000000", 2000000000},
        {"", 2000000000},      {"12abc", 2000000000},      {"-3", 2000000000},
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("SOURCE_DATE_EPOCH", c.value, 1);
        } else {
            unsetenv("SOURCE_DATE_EPOCH");
        }
        FileTimes times;
        (void)query_file(f, nullptr, nullptr, &times);
        EXPECT_EQ(times.modification, c.seen) << (c.value ? c.value : "unset");
        EXPECT_LE(times.access, c.seen);
    }
    // The variable is removed so that later tests see no cap.
    unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
}  // namespace kuv
