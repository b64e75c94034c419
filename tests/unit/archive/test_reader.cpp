// The regular reader: the archive name, the end-record search, the central
// directory walk, the local-header checks, the preamble and -A, and the
// rejection of archives whose structure cannot be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/reader.h"
#include "archive/record_layout.h"
#include "common/wildcard.h"
#include "support/archive_bytes.h"
#include "support/other_user.h"

namespace kuv {
namespace {

using test::build_zip;
using test::Bytes;
using test::ZipEntrySpec;
using test::ZipImage;

// Each case pairs an argument and a flag with the name expected back; the flag is passed as a
// bool, true when `adjust` is nonzero. Only the part after the last '/' is examined, and a
// backslash does not start a new part. So "dir.old\\data" keeps its dot and gets no suffix, while
// "a\\b\\foo" has none and gets ".kuv". With the flag set, "setup" stays bare.
TEST(NormaliseArchiveName, Table) {
    struct Case {
        const char* argument;
        int adjust;
        const char* name;
    } cases[] = {
        // A backslash is an ordinary character of the name.
        {"backup", 0, "backup.kuv"},     {"dir.old\\data", 0, "dir.old\\data"},
        {"a.b/c", 0, "a.b/c.kuv"},       {"x.kuv", 0, "x.kuv"},
        {"foo.old", 0, "foo.old"},       {"a\\b\\foo", 0, "a\\b\\foo.kuv"},
        {"setup", 1, "setup"},           {"s\\etup", 1, "s\\etup"},
        {"c:backup", 0, "c:backup.kuv"},
    };
    // The argument is streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(normalise_archive_name(c.argument, c.adjust != 0), c.name) << c.argument;
    }
}

// Each read writes the bytes to one temporary file and then reads it through the shared fixture
// state. The state is not cleared between reads: a test that reads twice assigns `ArchiveState{}`
// where an earlier read's entries, offsets or preamble must not carry over. Settings such as
// `quiet`, `verbose` and `adjust_sfx` stay set until the test changes them back.
class Reader : public ::testing::Test {
  protected:
    // Writes `bytes` as the archive and reads it; the warnings go to `err`.
    int read(const Bytes& bytes) {
        write_file(path, bytes);
        return read_named(path);
    }
    // Only the `read_archive` call runs under stderr capture, so `err` holds that one read's
    // warnings and nothing printed before or after it.
    int read_named(const std::string& name) {
        archive_state.name = name;
        ::testing::internal::CaptureStderr();
        int r = read_archive();
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    static void write_file(const std::string& p, const Bytes& b) { test::write_file(p, b); }
    // The list is walked with `std::advance`, so `i` must be below `entry_count()`; a larger index
    // walks past the end.
    const ArchiveEntry& entry(std::size_t i) const {
        auto it = archive_state.entry_list.begin();
        std::advance(it, static_cast<long>(i));
        return *it;
    }

    // The fixture owns the settings and the archive state. It is declared before the two
    // references below because members are initialised in declaration order, and the references
    // bind to its members.
    test::ArchiveStateFixture state;
    // The run's objects under the names the tests use.
    RunSettings& settings = state.settings;
    ArchiveState& archive_state = state.archive_state;
    int read_archive() { return state.read_archive(); }
    std::size_t entry_count() const { return state.entry_count(); }
    // Passes the fixture's message sink, so the reports can be checked without a full archive
    // read.
    void report_entry_oddities(const ArchiveEntry& z) {
        kuv::report_entry_oddities(z, state.message_sink());
    }
    // `dir` comes before `path` because the initialiser of `path` calls `dir.file`.
    test::TempDir dir;
    std::string path = dir.file("a.kuv");
    std::string err;
};

const std::vector<ZipEntrySpec> two_entries() {
    return {test::spec("one.txt", "first"), test::spec("dir/two", "second entry")};
}

// A missing file, "-" and an unset name all read as a new, empty archive with no error.
TEST_F(Reader, NoArchiveReadsAsNew) {
    EXPECT_EQ(read_named(dir.file("missing.kuv")), E_OK);
    EXPECT_EQ(entry_count(), 0u);
    EXPECT_EQ(read_named("-"), E_OK);
    archive_state.name.reset();
    // Called directly, without capture, so the `err` checked below is still the one from the "-"
    // read.
    EXPECT_EQ(read_archive(), E_OK);
    EXPECT_EQ(archive_state.preamble_length, 0u);
    EXPECT_EQ(err, "");
}

TEST_F(Reader, ArchiveThatCannotBeOpenedIsAReadFailure) {
    EXPECT_EQ(read_named(dir.file("")), E_READ_FAILED);  // a directory
    // A path below a regular file fails to open with ENOTDIR. Unlike the missing file in the
    // previous test, this must not read as a new archive.
    std::string blocked = dir.file("file/below.kuv");
    write_file(dir.file("file"), {});
    EXPECT_EQ(read_named(blocked), E_READ_FAILED);  // ENOTDIR, not a new archive
    // An archive the user may not read (root may read any, so the read runs
    // as another user, in a directory that user may search).
    write_file(path, build_zip(two_entries()).bytes);
    // The archive gets mode 0 and the directory 0755, so the other user can reach the file but not
    // open it.
    chmod(path.c_str(), 0);
    chmod(dir.file("").c_str(), 0755);
    // The probe makes the test report plainly when the other user can still open the file, rather
    // than check a read that never met the permission.
    std::string seen = test::run_as_another_user([&] {
        std::FILE* probe = std::fopen(path.c_str(), "rb");
        if (probe != nullptr) {
            std::fclose(probe);
            return std::string("the archive is readable");
        }
        return "result " + std::to_string(read_named(path));
    });
    EXPECT_EQ(seen, "result " + std::to_string(E_READ_FAILED));
}

TEST_F(Reader, NoEndSignature) {
    // An empty file, 5000 bytes with no signature (more than one 4096-byte block), and a file that
    // stops three bytes into the end signature. All three get the same two-line warning.
    for (const Bytes& b : {Bytes{}, Bytes(5000, 'x'), Bytes{'P', 'K', 5}}) {
        EXPECT_EQ(read(b), E_BAD_STRUCTURE);
        EXPECT_EQ(err,
                  "\tkuv warning: missing end signature--probably not a kuv file (did you\n"
                  "\tkuv warning: remember to use binary mode when you transferred it?)\n");
    }
}

TEST_F(Reader, IntactArchive) {
    std::vector<ZipEntrySpec> specs = two_entries();
    // A high byte of 3 records the system as Unix, so this entry gets `dos_only` 0. The second
    // entry keeps the builder's default and gets `dos_only` 1.
    specs[0].version_made_by = 0x0314;  // made on Unix
    // Identical local and central extras yield `extra_shared` and a `local_extra_length` equal to
    // their 9 bytes.
    specs[1].local_extra = specs[1].central_extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
    specs[1].comment = "note";
    ZipImage z = build_zip(specs, "archive comment");
    ASSERT_EQ(read(z.bytes), E_OK) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(state.messages(), "");
    ASSERT_EQ(entry_count(), 2u);
    const ArchiveEntry& a = entry(0);
    EXPECT_EQ(a.stored_name(), "one.txt");
    EXPECT_EQ(a.display_name(), "one.txt");
    EXPECT_EQ(a.disk_name(), "one.txt");
    EXPECT_TRUE(a.disk_name_from_archive);
    EXPECT_EQ(a.dos_only, 0);
    EXPECT_EQ(a.header_offset, 0u);
    // The data is stored uncompressed, so the compressed size is the 5 bytes of "first".
    EXPECT_EQ(a.compressed_size, 5u);
    EXPECT_EQ(a.crc, test::crc_of("first"));
    const ArchiveEntry& b = entry(1);
    EXPECT_EQ(b.dos_only, 1);
    EXPECT_EQ(b.header_offset, z.local_offsets[1]);
    EXPECT_TRUE(b.extra_shared);
    EXPECT_EQ(b.local_extra_length, 9u);
    EXPECT_EQ(b.comment(), "note");
    EXPECT_EQ(b.comment_length, 4u);
    EXPECT_EQ(b.external_attributes, 0x20u);
    EXPECT_EQ(archive_state.archive_comment, "archive comment");
    EXPECT_EQ(archive_state.central_offset, z.central_offset);
    EXPECT_EQ(archive_state.preamble_length, 0u);
    // `sorted_entries` is ordered by name: "dir/two" sorts before "one.txt", so the second entry
    // in file order comes first here.
    ASSERT_EQ(archive_state.sorted_entries.size(), 2u);
    EXPECT_EQ(archive_state.sorted_entries[0]->stored_name(), "dir/two");
}

TEST_F(Reader, EmptyArchiveOfOnlyAnEndRecord) {
    ZipImage z = build_zip({});
    // With no entries the archive is just the 22-byte end record.
    ASSERT_EQ(z.bytes.size(), 22u);
    EXPECT_EQ(read(z.bytes), E_OK);
    EXPECT_EQ(entry_count(), 0u);
    EXPECT_EQ(archive_state.preamble_length, 0u);
    EXPECT_EQ(state.messages(), "");
}

TEST_F(Reader, EndSignatureAcrossBlockBoundaries) {
    // The comment puts the end record k bytes in front of a 4096-byte block
    // boundary counted from the end; the preamble decides whether the block
    // before it is whole or the shorter head of the file.
    for (std::size_t preamble : {0u, 5000u, 9000u}) {
        for (std::size_t k : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << "preamble " << preamble << " k " << k);
            std::vector<ZipEntrySpec> specs = {test::spec("x", "data")};
            // With an empty comment the end record is the last 22 bytes of the file, which gives
            // where it starts.
            std::size_t without_comment = build_zip(specs, "", preamble).bytes.size();
            std::size_t end_offset = without_comment - 22;
            // size = end_offset + 22 + c; wanted: end_offset = size - 4096 - k.
            std::string comment(4096 + k - 22, 'c');
            ZipImage z = build_zip(specs, comment, preamble);
            ASSERT_EQ(z.end_offset, end_offset);
            // Checks that arithmetic before the read, so a wrong layout fails here and not as a
            // reader fault.
            ASSERT_EQ(z.bytes.size() - 4096 - k, end_offset);
            ASSERT_EQ(read(z.bytes), E_OK) << err;
            EXPECT_EQ(entry_count(), 1u);
            EXPECT_EQ(archive_state.archive_comment.size(), comment.size());
            // Whichever block holds the signature, the preamble length must come out as the stub
            // length put in front.
            EXPECT_EQ(archive_state.preamble_length, preamble);
        }
    }
}

TEST_F(Reader, LaterEndSignatureCounts) {
    // A stale end record (of an empty archive) in front of the real archive.
    ZipImage stale = build_zip({});
    ZipImage z = build_zip(two_entries());
    // The stale 22-byte record takes the place of the 22-byte preamble that `shifted` reserves.
    // Its offsets therefore already count those bytes, and the reader must pick the last end
    // signature.
    Bytes bytes = stale.bytes;
    Bytes shifted = build_zip(two_entries(), "", stale.bytes.size()).bytes;
    std::copy(shifted.begin() + 22, shifted.end(), std::back_inserter(bytes));
    ASSERT_EQ(read(bytes), E_OK) << err;
    EXPECT_EQ(entry_count(), 2u);
    EXPECT_EQ(archive_state.preamble_length, 22u);
    EXPECT_EQ(state.messages(), path + ": found a preamble of 22 bytes\n");
}

TEST_F(Reader, PreambleFoundOrAdjusted) {
    // Offsets that include the stub.
    ZipImage z = build_zip(two_entries(), "", 100);
    ASSERT_EQ(read(z.bytes), E_OK) << err;
    EXPECT_EQ(archive_state.preamble_length, 100u);
    EXPECT_EQ(state.messages(), path + ": found a preamble of 100 bytes\n");

    // A stub put in front of a finished archive: offsets are 100 short.
    // They are read shifted by what the directory's own place tells, as
    // other readers do, once the first entry's local header is there.
    ZipImage moved = build_zip(two_entries(), "", 100, false);
    archive_state = ArchiveState{};
    // The message sink is not part of `ArchiveState`, so the first read's message stays; this
    // pushes it out before the second read writes. That is also why this part uses `find` rather
    // than equality.
    std::fflush(state.message_sink().stream);
    ASSERT_EQ(read(moved.bytes), E_OK) << err;
    EXPECT_EQ(err, "\tkuv warning: offsets do not count a preamble of 100 bytes, read shifted: " +
                       path + "\n");
    ASSERT_EQ(entry_count(), 2u);
    EXPECT_EQ(entry(0).header_offset, 100u);
    EXPECT_EQ(entry(1).header_offset, moved.local_offsets[1]);
    EXPECT_EQ(archive_state.preamble_length, 100u);
    EXPECT_NE(state.messages().find(path + ": found a preamble of 100 bytes\n"), std::string::npos);

    // Where the shifted offset finds no local header of that name either,
    // nothing is shifted.
    Bytes renamed = moved.bytes;
    // Flipping the low bit of the first name byte turns "one.txt" into "nne.txt" in the local
    // header. At the shifted offset a header now sits whose name differs, so no shift is made and
    // the read fails.
    renamed[moved.local_offsets[0] + LOCAL_HEADER_SIZE] ^= 1;
    archive_state = ArchiveState{};
    EXPECT_EQ(read(renamed), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: local header not found for one.txt\n");

    archive_state = ArchiveState{};
    // With -A the offsets are moved by the preamble, and the message says "adjusting" rather than
    // "found".
    settings.adjust_sfx = 1;
    ASSERT_EQ(read(moved.bytes), E_OK) << err;
    ASSERT_EQ(entry_count(), 2u);
    EXPECT_EQ(entry(0).header_offset, 100u);
    EXPECT_EQ(entry(1).header_offset, moved.local_offsets[1]);
    EXPECT_EQ(archive_state.preamble_length, 100u);
    EXPECT_NE(state.messages().find(path + ": adjusting offsets for a preamble of 100 bytes\n"),
              std::string::npos);
}

TEST_F(Reader, AdjustmentThatLeavesTheFileIsAStructureError) {
    // The recorded directory offset lies 1000 bytes beyond where the
    // directory is: -A would move every header 1000 bytes before the file.
    ZipImage z = build_zip(two_entries());
    // A recorded directory offset 1000 past the real one makes the shift -1000. The first header
    // would then lie 1000 bytes before the start of the file, and the read is rejected as a
    // missing local header.
    put32(&z.bytes[z.end_offset + end_field::CENTRAL_OFFSET], z.central_offset + 1000);
    settings.adjust_sfx = 1;
    EXPECT_EQ(read(z.bytes), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: local header not found for one.txt\n");
}

TEST_F(Reader, StreamedEntryIsCheckedAgainstItsDescriptor) {
    std::vector<ZipEntrySpec> specs = {test::spec("s.bin", "streamed data", FLAG_DATA_DESCRIPTOR),
                                       test::spec("after", "x")};
    ZipImage z = build_zip(specs);
    ASSERT_EQ(read(z.bytes), E_OK) << err;
    EXPECT_EQ(entry(0).compressed_size, 13u);
    EXPECT_EQ(entry(0).crc, test::crc_of("streamed data"));
    EXPECT_EQ(entry(0).local_flags, FLAG_DATA_DESCRIPTOR);

    Bytes broken = z.bytes;
    // The descriptor follows the 30-byte fixed header, the 5-byte name "s.bin" and the 13 data
    // bytes.
    std::size_t descriptor = z.local_offsets[0] + 30 + 5 + 13;
    // Overwrites the last byte of the descriptor's signature, so no descriptor is found behind the
    // data.
    broken[descriptor + 3] = 0x09;
    EXPECT_EQ(read(broken), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: extended local header not found for s.bin\n");

    broken = z.bytes;
    // A descriptor with a sound signature but another CRC conflicts with the central header and
    // fails the same comparison as a local header would.
    put32(&broken[descriptor + descriptor_field::CRC], 0x12345678);
    EXPECT_EQ(read(broken), E_BAD_STRUCTURE);
    EXPECT_NE(err.find("local and central headers differ for s.bin"), std::string::npos);
}

TEST_F(Reader, FlagBitsThirteenToFifteenMayDiffer) {
    ZipImage z = build_zip(two_entries());
    // Sets the high byte of the local flags to 0xE0, which is bits 13, 14 and 15. The central
    // flags stay 0.
    z.bytes[z.local_offsets[0] + local_field::FLAGS + 1] = 0xE0;
    ASSERT_EQ(read(z.bytes), E_OK) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(entry(0).local_flags, 0xE000);
    EXPECT_EQ(entry(0).flags, 0);

    // The difference is accepted silently by default; only -v reports it, and the read still
    // succeeds.
    settings.verbose = 1;
    ASSERT_EQ(read(z.bytes), E_OK);
    EXPECT_EQ(err, "\tkuv warning: local flags = 0xe000, central = 0x0000: one.txt\n");
}

TEST_F(Reader, LocalAndCentralDifferences) {
    ZipImage z = build_zip(two_entries());
    z.bytes[z.local_offsets[1] + local_field::CRC] ^= 0xFF;
    z.bytes[z.local_offsets[1] + local_field::FLAGS] = 0x10;
    // Read after the flip, so the central byte in the message is this value xor 0xFF. There is one
    // report line per differing byte, local value first, in hex.
    uint8_t crc_byte = z.bytes[z.local_offsets[1] + local_field::CRC];
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "\tkuv warning: local and central headers differ for dir/two\n"
                  "\tkuv warning:  offset 2--local = 10, central = 00\n"
                  "\tkuv warning:  offset 10--local = %02x, central = %02x\n",
                  crc_byte, crc_byte ^ 0xFF);
    EXPECT_EQ(read(z.bytes), E_BAD_STRUCTURE);
    EXPECT_EQ(err, expected);

    // -q says only the first line... and nothing at all: warnings are quiet.
    settings.quiet = 1;
    EXPECT_EQ(read(z.bytes), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "");
    settings.quiet = 0;

    // With -A the entry is accepted with the local values.
    settings.adjust_sfx = 1;
    EXPECT_EQ(read(z.bytes), E_OK);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(entry(1).crc, get32(&z.bytes[z.local_offsets[1] + local_field::CRC]));
    EXPECT_EQ(entry(1).flags, 0);
}

TEST_F(Reader, NamesThatDiffer) {
    ZipImage z = build_zip(two_entries());
    Bytes b = z.bytes;
    // Changes only the case of the first local name byte, so the lengths agree and the bytes do
    // not.
    b[z.local_offsets[0] + 30] = 'O';
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: names in local and central differ for one.txt\n");

    b = z.bytes;
    // The local name length of 6 against the central 7 is caught as a length mismatch before any
    // name bytes are compared.
    put16(&b[z.local_offsets[0] + local_field::NAME_LENGTH], 6);
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: name lengths in local and central differ for one.txt\n");
}

TEST_F(Reader, DistinctExtraFieldsAreKeptApart) {
    std::vector<ZipEntrySpec> specs = {test::spec("e", "d")};
    specs[0].local_extra = {0x55, 0x54, 0x05, 0x00, 0x03, 1, 2, 3, 4, 9, 9, 9, 9};
    // Bytes 2-3 of an extra block hold its little-endian data length. Setting them to 9 makes the
    // 13 local bytes one whole block: a 4-byte head plus 9 data bytes.
    specs[0].local_extra[3] = 0;
    specs[0].local_extra[2] = 9;
    specs[0].central_extra = {0x55, 0x54, 0x05, 0x00, 0x03, 1, 2, 3, 4};
    ASSERT_EQ(read(build_zip(specs).bytes), E_OK) << err;
    EXPECT_FALSE(entry(0).extra_shared);
    EXPECT_EQ(entry(0).local_extra().size(), 13u);
    EXPECT_EQ(entry(0).central_extra().size(), 9u);

    settings.verbose = 1;
    ASSERT_EQ(read(build_zip(specs).bytes), E_OK);
    // With both extras present the line carries the tab and is tagged "info". With only a central
    // extra, the next check expects a line without the tab.
    EXPECT_EQ(err, "\tkuv info: local extra (13 bytes) != central extra (9 bytes): e\n");
    specs[0].local_extra.clear();
    ASSERT_EQ(read(build_zip(specs).bytes), E_OK);
    EXPECT_EQ(err, "kuv info: e has 9 bytes of central extra data\n");
}

TEST_F(Reader, VerboseOddities) {
    std::vector<ZipEntrySpec> specs = {test::spec("odd", "d")};
    // The high byte is the system and the low byte the version times ten. 0x1400 gives system 20
    // and version 0.0; 0x0A2D gives system 10 and 0x2D = 45, that is 4.5.
    specs[0].version_made_by = 0x1400;
    specs[0].version_needed = 0x0A2D;
    specs[0].internal = 7;
    settings.verbose = 1;
    ASSERT_EQ(read(build_zip(specs).bytes), E_OK) << err;
    EXPECT_EQ(err,
              "\tkuv warning: made by version 0.0 on system type 20: odd\n"
              "\tkuv warning: needs vurt 4.5 on system type 10: odd\n"
              "\tkuv warning: unknown internal attributes = 0x0007: odd\n");
}

TEST_F(Reader, VerboseOdditiesOfFlagsMethodAndDisk) {
    struct Case {
        uint16_t local_flags, flags, method, disk;
        const char* report;
    } cases[] = {
        // Bits 13-15 may differ between the headers; -v still tells.
        {0x2000, 0x0000, 0, 0, "local flags = 0x2000, central = 0x0000: "},
        {0x0810, 0x0810, 0, 0, "undefined bits used in flags = 0x0810: "},
        {0x0006, 0x0006, 8, 0, nullptr},
        {0, 0, 9, 0, "unknown compression method 9: "},
        {0, 0, 0, 3, "starts on disk 3: "},
    };
    settings.verbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local_flags << " " << c.method << " " << c.disk);
        ArchiveEntry z;
        // A made-by of 23 and a needed version of 20 keep the version checks quiet, so each case
        // reports only its own oddity.
        z.version_made_by = 23;
        z.version_needed = 20;
        z.local_flags = c.local_flags;
        z.flags = c.flags;
        z.compression_method = c.method;
        z.disk_start = c.disk;
        z.set_stored_name("e.txt");
        ::testing::internal::CaptureStderr();
        report_entry_oddities(z);
        std::string text = ::testing::internal::GetCapturedStderr();
        // A null `report` means the entry must pass with no output at all.
        EXPECT_EQ(text, c.report ? std::string("\tkuv warning: ") + c.report + "e.txt\n" : "");
    }
    // Quiet: no warnings, no info lines.
    settings.quiet = 1;
    ArchiveEntry z;
    z.version_made_by = 0x1417;
    z.compression_method = 12;
    z.local_extra_length = 9;
    z.set_stored_name("q");
    ::testing::internal::CaptureStderr();
    report_entry_oddities(z);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Reader, ZeroLengthName) {
    std::vector<ZipEntrySpec> specs = two_entries();
    specs[1].name = "";
    EXPECT_EQ(read(build_zip(specs).bytes), E_BAD_STRUCTURE);
    // Entries are counted from 1 in this message.
    EXPECT_EQ(err, "\tkuv warning: zero-length name for entry #2\n");
    // The entries read before stay listed and indexed.
    EXPECT_EQ(entry_count(), 1u);
    EXPECT_EQ(archive_state.sorted_entries.size(), 1u);
}

TEST_F(Reader, TwoEntriesSharingALocalHeader) {
    std::vector<ZipEntrySpec> specs = {test::spec("same", "d"), test::spec("same", "d")};
    ZipImage z = build_zip(specs);
    // Both central headers now point to offset 0, so the second entry claims the first entry's
    // local header.
    put32(&z.bytes[z.central_offsets[1] + central_field::HEADER_OFFSET], 0);
    EXPECT_EQ(read(z.bytes), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: local header used by more than one entry: same\n");
}

TEST_F(Reader, ALocatorWithoutItsZip64EndRecordIsDamage) {
    ZipImage z = build_zip(two_entries());
    Bytes b(z.bytes.begin(), z.bytes.begin() + z.end_offset);
    // A Zip64 locator: signature, disk 0, an 8-byte offset of 0 written as two zero words, and 1
    // for the disk count. It points at offset 0, where a local header sits instead of a Zip64 end
    // record.
    test::append32(b, ZIP64_LOCATOR_SIGNATURE);
    test::append32(b, 0);
    test::append32(b, 0);
    test::append32(b, 0);
    test::append32(b, 1);
    test::append(b, Bytes(z.bytes.begin() + z.end_offset, z.bytes.end()));
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: damaged Zip64 end record (not where the locator says): " + path +
                       "\n");
}

// An archive whose first entry was streamed the Zip64 way, as zip tools
// write to a pipe: a Zip64 block in the local extra field, local sizes 0,
// and a descriptor with 8-byte sizes.  The central header has 32-bit sizes.
Bytes zip64_streamed_archive() {
    ZipEntrySpec first = test::spec("big", "streamed data", FLAG_DATA_DESCRIPTOR);
    first.version_needed = 45;
    // A Zip64 extra block: a 4-byte head with a data length of 16, zero-filled to hold two 8-byte
    // sizes.
    first.local_extra = {0x01, 0x00, 0x10, 0x00};
    first.local_extra.resize(4 + 16, 0);
    ZipImage z = build_zip({first, test::spec("next", "plain")});
    // Keeps the first 8 bytes of the builder's descriptor, its signature and CRC. Then two 8-byte
    // sizes follow, each the data length in the low word and 0 in the high word.
    std::size_t descriptor = z.local_offsets[1] - DESCRIPTOR_SIZE;
    Bytes b(z.bytes.begin(), z.bytes.begin() + static_cast<long>(descriptor) + 8);
    for (int i = 0; i < 2; ++i) {
        test::append32(b, static_cast<uint32_t>(first.data.size()));
        test::append32(b, 0);
    }
    // The descriptor is now 8 bytes longer, so everything from the second local header on moves by
    // 8. The two offsets that point past the insertion are patched to match.
    b.insert(b.end(), z.bytes.begin() + z.local_offsets[1], z.bytes.end());
    put32(&b[z.central_offsets[1] + 8 + central_field::HEADER_OFFSET], z.local_offsets[1] + 8);
    put32(&b[z.end_offset + 8 + end_field::CENTRAL_OFFSET], z.central_offset + 8);
    return b;
}

TEST_F(Reader, EntriesWithSizesInAZip64BlockTakeThemFromTheWideDescriptor) {
    Bytes b = zip64_streamed_archive();
    // The wide descriptor must be read the same way whether or not -A adjusts offsets.
    for (int adjust : {0, 1}) {
        SCOPED_TRACE(adjust);
        settings.adjust_sfx = adjust;
        archive_state = ArchiveState{};
        EXPECT_EQ(read(b), E_OK) << err;
        ASSERT_EQ(entry_count(), 2u);
        EXPECT_TRUE(entry(0).local_zip64);
        EXPECT_EQ(entry(0).compressed_size, std::string("streamed data").size());
        EXPECT_EQ(entry(0).uncompressed_size, std::string("streamed data").size());
        EXPECT_EQ(entry(1).stored_name(), "next");
    }
    settings.adjust_sfx = 0;

    // A Zip64 block beside sizes that the header holds itself is harmless.
    ZipEntrySpec plain = test::spec("plain", "data");
    plain.local_extra = {0x01, 0x00, 0x10, 0x00};
    plain.local_extra.resize(4 + 16, 0);
    archive_state = ArchiveState{};
    EXPECT_EQ(read(build_zip({plain}).bytes), E_OK) << err;
    // The header's own size, the 4 bytes of "data", wins over the zero-filled Zip64 block.
    EXPECT_EQ(entry(0).compressed_size, 4u);
}

TEST_F(Reader, EntriesTheEndRecordCountsButTheWalkMissed) {
    ZipImage z = build_zip(two_entries());
    Bytes b = z.bytes;
    // The recorded directory size points the walk at data bytes.
    put32(&b[z.end_offset + end_field::CENTRAL_SIZE], 3);
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: central directory has fewer entries than the end record: " +
                       path + "\n");
    EXPECT_EQ(entry_count(), 0u);

    b = z.bytes;
    // Both counts claim 3 against 2 real headers, which is also a structure error.
    put16(&b[z.end_offset + end_field::ENTRIES_ON_DISK], 3);
    put16(&b[z.end_offset + end_field::ENTRIES_TOTAL], 3);
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
}

TEST_F(Reader, MultipleDiskInformationIsIgnored) {
    ZipImage z = build_zip(two_entries());
    // Only the total differs from the on-disk count; that draws a warning, and the two entries are
    // still read.
    put16(&z.bytes[z.end_offset + end_field::ENTRIES_TOTAL], 5);
    EXPECT_EQ(read(z.bytes), E_OK);
    EXPECT_EQ(err, "\tkuv warning: multiple disk information ignored\n");
    EXPECT_EQ(entry_count(), 2u);
}

TEST_F(Reader, DirectoryLargerThanTheFile) {
    ZipImage z = build_zip(two_entries());
    // A directory one byte longer than everything before the end record would begin before the
    // file, and the failed seek is reported.
    put32(&z.bytes[z.end_offset + end_field::CENTRAL_SIZE], z.end_offset + 1);
    EXPECT_EQ(read(z.bytes), E_BAD_STRUCTURE);
    EXPECT_EQ(err.rfind("fseek: ", 0), 0u) << err;
}

TEST_F(Reader, CentralHeaderRunningIntoTheEndRecord) {
    // The last header's extra field or comment would take the end record's
    // bytes (and what follows) as its own.
    ZipImage z = build_zip(two_entries(), "an archive comment");
    for (std::size_t field : {central_field::EXTRA_LENGTH, central_field::COMMENT_LENGTH}) {
        // Lengths of 1, 16 and 40 reach into the end record. 40 is the 22-byte record plus the 18
        // bytes of "an archive comment", so the last case ends exactly at the end of the file and
        // is still rejected.
        for (uint16_t length : {1, 16, 22 + 18}) {
            SCOPED_TRACE(testing::Message() << field << " " << length);
            Bytes b = z.bytes;
            put16(&b[z.central_offsets[1] + field], length);
            archive_state = ArchiveState{};
            EXPECT_EQ(read(b), E_BAD_STRUCTURE);
            EXPECT_EQ(err,
                      "\tkuv warning: central directory runs into the end record: " + path + "\n");
        }
    }
    // A directory that ends exactly where the end record begins is whole.
    archive_state = ArchiveState{};
    EXPECT_EQ(read(z.bytes), E_OK) << err;
    EXPECT_EQ(entry_count(), 2u);
}

TEST_F(Reader, SizesBeyondTheFileAreUnexpectedEnds) {
    ZipImage z = build_zip(two_entries());
    struct Patch {
        std::size_t at;
        uint16_t value;
    } patches[] = {
        {z.central_offsets[1] + central_field::NAME_LENGTH, 0xFFFF},
        {z.central_offsets[1] + central_field::COMMENT_LENGTH, 0xFFFF},
        {z.end_offset + end_field::COMMENT_LENGTH, 0xFFFF},
    };
    for (const Patch& p : patches) {
        Bytes b = z.bytes;
        put16(&b[p.at], p.value);
        EXPECT_EQ(read(b), E_UNEXPECTED_END) << p.at;
    }
    // A local header offset beyond the file.
    Bytes b = z.bytes;
    put32(&b[z.central_offsets[1] + central_field::HEADER_OFFSET], 0x7FFFFFF0);
    EXPECT_EQ(read(b), E_UNEXPECTED_END);
}

TEST_F(Reader, MoreThan65535EntriesIsAStructureError) {
    // Central headers alone: the walk stops before any local header is read.
    Bytes b;
    // Each header is 46 bytes: a 4-byte signature, 24 zeros, a name length of 1, 16 zeros. After
    // them comes the one-byte name 'n'. The loop writes 65536 of them.
    for (uint32_t i = 0; i <= 65535; ++i) {
        test::append32(b, CENTRAL_SIGNATURE);
        b.resize(b.size() + 24, 0);
        test::append16(b, 1);  // name length
        b.resize(b.size() + 16, 0);
        b.push_back('n');
    }
    uint32_t size = static_cast<uint32_t>(b.size());
    // The end record: signature, 4 zero bytes, both entry counts 0xFFFF, the directory size, an
    // offset of 0 and no comment.
    test::append32(b, END_SIGNATURE);
    test::append32(b, 0);
    test::append16(b, 0xFFFF);
    test::append16(b, 0xFFFF);
    test::append32(b, size);
    test::append32(b, 0);
    test::append16(b, 0);
    EXPECT_EQ(read(b), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: more than 65535 entries in " + path + "\n");
    // The walk keeps the first 65535 entries and stops at the 65536th.
    EXPECT_EQ(entry_count(), 65535u);
}

}  // namespace
}  // namespace kuv
