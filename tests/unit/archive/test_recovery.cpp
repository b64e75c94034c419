// The recovery scan of -F and -FF: entries rebuilt from the local headers,
// the truncation rules, the -FF measuring of entry data, data descriptors,
// and garbage that must end the walk rather than loop or crash.
#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/reader.h"
#include "archive/record_layout.h"
#include "common/wildcard.h"
#include "fs/file_times.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

using test::build_zip;
using test::Bytes;
using test::spec;
using test::ZipEntrySpec;
using test::ZipImage;

class Recovery : public ::testing::Test {
  protected:
    // Reads `bytes` as the archive with -F given `fix` times.  A fatal end
    // of the run is returned as the exit code + 1000.
    int recover(const Bytes& bytes, int fix) {
        test::write_file(path, bytes);
        settings.fix_mode = fix;
        archive_state.name = path;
        ::testing::internal::CaptureStderr();
        int r;
        try {
            r = read_archive();
        } catch (const test::FatalExit& e) {
            r = 1000 + e.code;
        }
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    const ArchiveEntry& entry(std::size_t i) const {
        auto it = archive_state.entry_list.begin();
        std::advance(it, static_cast<long>(i));
        return *it;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const ArchiveEntry& e : archive_state.entry_list)
            v.push_back(std::string(e.stored_name()));
        return v;
    }
    std::string messages() const { return state.messages(); }

    test::ArchiveStateFixture state;
    // The run's objects under the names the tests use.
    RunSettings& settings = state.settings;
    ArchiveState& archive_state = state.archive_state;
    int read_archive() { return state.read_archive(); }
    std::size_t entry_count() const { return state.entry_count(); }
    test::TempDir dir;
    std::string path = dir.file("r.kuv");
    std::string err;
};

std::vector<ZipEntrySpec> three_entries() {
    std::vector<ZipEntrySpec> v = {spec("a.txt", std::string(50, 'a')), spec("b/c.dat", "bbbb"),
                                   spec("last", std::string(200, 'z'))};
    v[0].comment = "kept";
    v[0].version_made_by = 0x0314;
    v[1].internal = 1;
    v[1].local_extra = v[1].central_extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
    return v;
}

TEST_F(Recovery, IntactArchiveKeepsWhatItsCentralDirectoryKnows) {
    ZipImage z = build_zip(three_entries(), "archive comment");
    for (int fix : {1, 2}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        std::fflush(state.message_sink().stream);
        ASSERT_EQ(recover(z.bytes, fix), E_OK) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
        for (std::size_t i = 0; i < 3; ++i) {
            const ArchiveEntry& e = entry(i);
            EXPECT_EQ(e.header_offset, z.local_offsets[i]);
            EXPECT_EQ(e.external_attributes, 0x20u);
            EXPECT_EQ(e.display_name(), e.stored_name());
            EXPECT_TRUE(e.disk_name_from_archive);
        }
        EXPECT_EQ(entry(0).version_made_by, 0x0314);
        EXPECT_EQ(entry(0).dos_only, 0);
        EXPECT_EQ(entry(0).comment(), "kept");
        EXPECT_EQ(entry(0).comment_length, 4);
        EXPECT_EQ(entry(1).internal_attributes, 1);
        EXPECT_EQ(entry(1).version_made_by, 23);
        EXPECT_EQ(entry(1).dos_only, 1);
        EXPECT_EQ(entry(0).compressed_size, 50u);
        EXPECT_EQ(entry(2).compressed_size, 200u);
        EXPECT_EQ(entry(1).central_extra_length, 9u);
        EXPECT_TRUE(entry(1).extra_shared);
        EXPECT_EQ(entry(1).central_extra(), entry(1).local_extra());
        EXPECT_EQ(archive_state.central_offset, z.central_offset);
        EXPECT_EQ(archive_state.preamble_length, 0u);
        EXPECT_EQ(archive_state.archive_comment, "archive comment");
        EXPECT_FALSE(archive_state.repair_lost_data);
        EXPECT_EQ(archive_state.sorted_entries.size(), 3u);
    }
    EXPECT_EQ(messages(),
              "kuv: reading a.txt\nkuv: reading b/c.dat\nkuv: reading last\n"
              "kuv: reading a.txt\nkuv: reading b/c.dat\nkuv: reading last\n");
}

TEST_F(Recovery, CentralHeadersThatDisagreeOrAreGoneTeachNothing) {
    auto expect_scan_values = [&](const ArchiveEntry& e) {
        uint32_t attributes = 0;
        ASSERT_NE(query_file(path, &attributes, nullptr, nullptr), 0u);
        EXPECT_EQ(e.version_made_by, 23);
        EXPECT_EQ(e.internal_attributes, 0);
        EXPECT_EQ(e.comment_length, 0);
        EXPECT_EQ(e.external_attributes, attributes);
    };
    // A central header with another CRC, or another name, for the first entry.
    for (std::size_t field : {central_field::CRC, std::size_t{CENTRAL_HEADER_SIZE}}) {
        SCOPED_TRACE(field);
        ZipImage z = build_zip(three_entries(), "archive comment");
        z.bytes[z.central_offsets[0] + field] ^= 1;
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(z.bytes, 2), E_OK) << err;
        expect_scan_values(entry(0));
        EXPECT_EQ(entry(1).internal_attributes, 1);  // its neighbours still agree
        EXPECT_EQ(archive_state.archive_comment, "archive comment");
    }
    // Cut in the directory: the end record is gone with the archive comment;
    // the headers that survive still count.
    ZipImage z = build_zip(three_entries(), "archive comment");
    Bytes cut(z.bytes.begin(), z.bytes.begin() + z.central_offsets[2] + 10);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(cut, 2), E_OK) << err;
    EXPECT_EQ(entry(0).comment(), "kept");
    EXPECT_EQ(entry(1).internal_attributes, 1);
    expect_scan_values(entry(2));
    EXPECT_EQ(archive_state.archive_comment, "");
}

// -k gives the MS-DOS form to the entries made from local headers alone;
// an entry whose central header agrees keeps what that header holds (a
// script keeps its mode and execute bits), as without -k.
TEST_F(Recovery, DosNamesGiveVersionTwentyOnlyWithoutAnAgreeingCentralHeader) {
    settings.dos_names = 1;
    std::vector<ZipEntrySpec> specs = three_entries();
    specs[2].version_made_by = 0x0317;
    specs[2].external = 0100755u << 16 | 0x20;
    ZipImage z = build_zip(specs);
    ASSERT_EQ(recover(z.bytes, 1), E_OK);
    EXPECT_EQ(entry(0).version_made_by, 0x0314);
    EXPECT_EQ(entry(0).dos_only, 0);
    EXPECT_EQ(entry(2).version_made_by, 0x0317);
    EXPECT_EQ(entry(2).external_attributes, 0100755u << 16 | 0x20);
    EXPECT_EQ(entry(2).dos_only, 0);

    // Cut before the central directory: nothing agrees, every entry is made
    // from its local header.
    Bytes cut(z.bytes.begin(), z.bytes.begin() + static_cast<long>(z.central_offsets[0]));
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(cut, 2), E_OK) << err;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entry(i).version_made_by, 20) << i;
        EXPECT_EQ(entry(i).external_attributes & ~0xFFu, 0u) << i;
        EXPECT_EQ(entry(i).dos_only, 1) << i;
    }
}

TEST_F(Recovery, CutInTheCentralDirectoryIsComplete) {
    ZipImage z = build_zip(three_entries());
    Bytes cut(z.bytes.begin(), z.bytes.begin() + z.central_offsets[1] + 10);
    ASSERT_EQ(recover(cut, 1), E_OK);
    EXPECT_EQ(entry_count(), 3u);
    EXPECT_EQ(messages().find("truncated"), std::string::npos);
}

TEST_F(Recovery, CutInTheLastEntrysData) {
    ZipImage z = build_zip(three_entries());
    std::size_t data_start = z.local_offsets[2] + 30 + 4;
    Bytes cut(z.bytes.begin(), z.bytes.begin() + static_cast<long>(data_start) + 120);

    // -F: the warning, the advice, and the run ends.
    EXPECT_EQ(recover(cut, 1), 1000 + E_BAD_STRUCTURE);
    EXPECT_EQ(messages(),
              "kuv: reading a.txt\nkuv: reading b/c.dat\nkuv: reading last\n"
              "kuv warning: " +
                  path +
                  " would be truncated.\n"
                  "Retry with option -qF to truncate, with -FF to attempt full recovery\n");
}

TEST_F(Recovery, CutInTheLastEntrysDataQuietly) {
    ZipImage z = build_zip(three_entries());
    std::size_t data_start = z.local_offsets[2] + 30 + 4;
    Bytes cut(z.bytes.begin(), z.bytes.begin() + static_cast<long>(data_start) + 120);
    settings.quiet = 1;
    ASSERT_EQ(recover(cut, 1), E_OK);
    EXPECT_EQ(messages(), "");
    ASSERT_EQ(entry_count(), 3u);
    EXPECT_EQ(entry(2).compressed_size, 200u);  // as recorded: a later copy must fail
    EXPECT_EQ(archive_state.central_offset, data_start + 200);
}

TEST_F(Recovery, FullRecoveryMeasuresTheCutEntry) {
    ZipImage z = build_zip(three_entries());
    std::size_t data_start = z.local_offsets[2] + 30 + 4;
    Bytes cut(z.bytes.begin(), z.bytes.begin() + static_cast<long>(data_start) + 120);
    ASSERT_EQ(recover(cut, 2), E_OK);
    EXPECT_EQ(messages(),
              "kuv: reading a.txt\nkuv: reading b/c.dat\nkuv: reading last\n"
              " compressed size 200, actual size 120 for last\n"
              "kuv warning: " +
                  path + " has been truncated.\n");
    EXPECT_EQ(entry(2).compressed_size, 120u);
    EXPECT_EQ(archive_state.central_offset, cut.size());
}

TEST_F(Recovery, FullRecoveryMeasuresAWrongSizeEvenWhenQuiet) {
    ZipImage z = build_zip(three_entries());
    put32(&z.bytes[z.local_offsets[0] + local_field::COMPRESSED_SIZE], 7777);
    settings.quiet = 1;
    ASSERT_EQ(recover(z.bytes, 2), E_OK);
    EXPECT_EQ(messages(), " compressed size 7777, actual size 50 for a.txt\n");
    EXPECT_EQ(entry(0).compressed_size, 50u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));

    // -F trusts the bogus size: it lands inside the file, finds no
    // signature and calls the archive truncated after one entry.
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(z.bytes, 1), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(Recovery, SizePastTheEndOfTheFileEndsTheWalk) {
    ZipImage z = build_zip(three_entries());
    put32(&z.bytes[z.local_offsets[1] + local_field::COMPRESSED_SIZE], 0xFFFFFFF0);
    settings.quiet = 1;
    ASSERT_EQ(recover(z.bytes, 1), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat"}));
    // Past the file: a copy will fail.
    EXPECT_EQ(archive_state.central_offset,
              entry(1).header_offset + 30 + 7 + entry(1).local_extra_length + 0xFFFFFFF0u);
}

TEST_F(Recovery, OnlyAnEndRecordOrNoSignatureCountsAsTruncated) {
    EXPECT_EQ(recover(build_zip({}).bytes, 1), 1000 + E_BAD_STRUCTURE);
    EXPECT_NE(messages().find("would be truncated."), std::string::npos);

    Bytes junk(300, 'P');
    junk.back() = 'K';
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(junk, 2), E_OK);
    EXPECT_EQ(entry_count(), 0u);
    EXPECT_EQ(archive_state.preamble_length, 300u);
    EXPECT_NE(messages().find("kuv warning: " + path + " has been truncated.\n" + path +
                              ": adjusting offsets for a preamble of 300 bytes\n"),
              std::string::npos);
}

TEST_F(Recovery, PreambleIsKeptInTheOffsets) {
    ZipImage z = build_zip(three_entries(), "", 100);
    ASSERT_EQ(recover(z.bytes, 1), E_OK);
    EXPECT_EQ(archive_state.preamble_length, 100u);
    EXPECT_EQ(entry(0).header_offset, 100u);
    EXPECT_EQ(entry(2).header_offset, z.local_offsets[2]);
    EXPECT_NE(messages().find(path + ": adjusting offsets for a preamble of 100 bytes\n"),
              std::string::npos);
}

TEST_F(Recovery, DataDescriptors) {
    std::vector<ZipEntrySpec> specs = {spec("s1", "streamed PK data", FLAG_DATA_DESCRIPTOR),
                                       spec("plain", "x"),
                                       spec("s2", "more", FLAG_DATA_DESCRIPTOR)};
    ZipImage z = build_zip(specs);
    for (int fix : {1, 2}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(z.bytes, fix), E_OK) << err;
        ASSERT_EQ(entry_count(), 3u);
        EXPECT_EQ(entry(0).compressed_size, 16u);
        EXPECT_EQ(entry(0).uncompressed_size, 16u);
        EXPECT_EQ(entry(0).crc, test::crc_of("streamed PK data"));
        EXPECT_EQ(entry(2).compressed_size, 4u);
        EXPECT_EQ(entry(2).header_offset, z.local_offsets[2]);
        EXPECT_EQ(archive_state.central_offset, z.central_offset);
    }

    // A descriptor whose size does not match the distance walked: -F gives
    // up; -FF takes the data that the central header vouches for, and
    // without a central directory leaves the entry out and goes on.
    Bytes bad = z.bytes;
    put32(&bad[z.local_offsets[0] + 30 + 2 + 16 + descriptor_field::COMPRESSED_SIZE], 15);
    archive_state = ArchiveState{};
    EXPECT_EQ(recover(bad, 1), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: bad extended local header for s1\n");
    archive_state = ArchiveState{};
    EXPECT_EQ(recover(bad, 2), E_OK);
    EXPECT_EQ(err, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"s1", "plain", "s2"}));
    EXPECT_FALSE(archive_state.repair_lost_data);
    bad.resize(z.central_offset);
    archive_state = ArchiveState{};
    EXPECT_EQ(recover(bad, 2), E_OK);
    EXPECT_EQ(err,
              "\tkuv warning: entry left out, its data descriptor is missing or disagrees: s1\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"plain", "s2"}));
    EXPECT_TRUE(archive_state.repair_lost_data);

    // A local header that records its size, but no descriptor behind the data.
    Bytes missing = z.bytes;
    put32(&missing[z.local_offsets[0] + local_field::COMPRESSED_SIZE], 10);
    EXPECT_EQ(recover(missing, 1), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: extended local header not found for s1\n");
}

TEST_F(Recovery, EntriesWithSizesInAZip64Block) {
    // Streamed the Zip64 way: local sizes 0, a Zip64 block, and a descriptor
    // with 8-byte sizes, which a 16-byte descriptor read takes apart wrongly
    // (the uncompressed size would read as the upper half of the compressed
    // one, and the walk would end inside the descriptor).
    ZipEntrySpec first = spec("big", "streamed data", FLAG_DATA_DESCRIPTOR);
    first.version_needed = 45;
    first.local_extra = {0x01, 0x00, 0x10, 0x00};
    first.local_extra.resize(4 + 16, 0);
    ZipImage z = build_zip({first, spec("next", "plain")});
    std::size_t descriptor = z.local_offsets[1] - DESCRIPTOR_SIZE;
    Bytes b(z.bytes.begin(), z.bytes.begin() + static_cast<long>(descriptor) + 8);
    for (int i = 0; i < 2; ++i) {
        test::append32(b, static_cast<uint32_t>(first.data.size()));
        test::append32(b, 0);
    }
    b.insert(b.end(), z.bytes.begin() + z.local_offsets[1], z.bytes.end());
    // -F finds the descriptor behind the data and reads its 8-byte sizes;
    // the entry keeps its local bytes (the Zip64 block and the descriptor
    // are copied as they are).
    ASSERT_EQ(recover(b, 1), E_OK);
    EXPECT_EQ(err, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"big", "next"}));
    EXPECT_EQ(entry(0).compressed_size, first.data.size());
    EXPECT_EQ(entry(0).uncompressed_size, first.data.size());
    EXPECT_EQ(entry(0).crc, test::crc_of(first.data));
    EXPECT_TRUE(entry(0).local_zip64);
    EXPECT_EQ(entry(0).local_extra_length, 20);
    EXPECT_EQ(entry(1).header_offset, z.local_offsets[1] + 8);
    // -FF finds the data's end by the 24-byte descriptor and keeps the entry
    // without its Zip64 block.
    for (int fix : {2, 3}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(b, fix), E_OK);
        EXPECT_EQ(err, "");
        EXPECT_EQ(names(), (std::vector<std::string>{"big", "next"}));
        EXPECT_EQ(entry(0).compressed_size, first.data.size());
        EXPECT_EQ(entry(0).crc, test::crc_of(first.data));
        EXPECT_EQ(entry(0).local_extra_length, 0);
        EXPECT_EQ(entry(0).local_flags & FLAG_DATA_DESCRIPTOR, 0);
        EXPECT_EQ(entry(0).repair_data_offset(), z.local_offsets[0] + 30 + 3 + 20);
    }
    // Placeholder sizes in the header itself, no descriptor: the central
    // header's sizes are checked instead.
    Bytes placeholders = z.bytes;
    put16(&placeholders[z.local_offsets[0] + local_field::FLAGS], 0);
    put32(&placeholders[z.local_offsets[0] + local_field::COMPRESSED_SIZE], 0xFFFFFFFF);
    // -F takes the compressed size from the Zip64 block (zeros), finds no
    // header behind it and calls the archive truncated.
    archive_state = ArchiveState{};
    EXPECT_EQ(recover(placeholders, 1), 1000 + E_BAD_STRUCTURE);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(placeholders, 2), E_OK);
    EXPECT_EQ(entry(0).compressed_size, first.data.size());

    // A Zip64 block beside sizes that the header holds itself is harmless.
    ZipEntrySpec plain = spec("plain", "data");
    plain.local_extra = first.local_extra;
    archive_state = ArchiveState{};
    EXPECT_EQ(recover(build_zip({plain}).bytes, 2), E_OK) << err;
    EXPECT_EQ(entry(0).compressed_size, 4u);
}

TEST_F(Recovery, WideDescriptorBehindAHeaderWithoutZip64Block) {
    // Written by a writer that learnt only at the end that the sizes need
    // 64 bits: bit 3, no Zip64 block, a 24-byte descriptor.  Read as 16
    // bytes it would end the walk inside the descriptor.
    ZipEntrySpec first = spec("late", "streamed data", FLAG_DATA_DESCRIPTOR);
    ZipImage z = build_zip({first, spec("next", "plain")});
    std::size_t descriptor = z.local_offsets[1] - DESCRIPTOR_SIZE;
    Bytes b(z.bytes.begin(), z.bytes.begin() + static_cast<long>(descriptor) + 8);
    for (int i = 0; i < 2; ++i) {
        test::append32(b, static_cast<uint32_t>(first.data.size()));
        test::append32(b, 0);
    }
    b.insert(b.end(), z.bytes.begin() + z.local_offsets[1], z.bytes.end());
    for (int fix : {1, 2}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(b, fix), E_OK) << err;
        EXPECT_EQ(names(), (std::vector<std::string>{"late", "next"}));
        EXPECT_EQ(entry(0).compressed_size, first.data.size());
        EXPECT_EQ(entry(0).uncompressed_size, first.data.size());
        EXPECT_EQ(entry(0).crc, test::crc_of(first.data));
        EXPECT_EQ(entry(1).header_offset, z.local_offsets[1] + 8);
    }
}

TEST_F(Recovery, ZeroLengthNameAndCutHeaders) {
    std::vector<ZipEntrySpec> specs = three_entries();
    specs[1].name = "";
    EXPECT_EQ(recover(build_zip(specs).bytes, 1), E_BAD_STRUCTURE);
    EXPECT_EQ(err, "\tkuv warning: zero-length name for entry #2\n");
    EXPECT_EQ(entry_count(), 1u);

    ZipImage z = build_zip(three_entries());
    // Cut inside the fixed part of a header: the archive ends there.
    archive_state = ArchiveState{};
    settings.quiet = 1;
    Bytes cut(z.bytes.begin(), z.bytes.begin() + z.local_offsets[2] + 20);
    EXPECT_EQ(recover(cut, 1), E_OK);
    EXPECT_EQ(entry_count(), 2u);
    // Cut inside the name: a read failure.
    archive_state = ArchiveState{};
    cut.assign(z.bytes.begin(), z.bytes.begin() + z.local_offsets[2] + 32);
    EXPECT_EQ(recover(cut, 1), E_UNEXPECTED_END);
}

TEST_F(Recovery, GarbageBetweenEntriesIsPassedOverByFullRecovery) {
    ZipImage z = build_zip(three_entries());
    // Junk with false starts ('P', "PK", "PK\1") between the first and the
    // second entry.
    Bytes junk = {'P', 'x', 'P', 'K', 'P', 'K', 1, 9, 'P'};
    Bytes b(z.bytes.begin(), z.bytes.begin() + z.local_offsets[1]);
    test::append(b, junk);
    b.insert(b.end(), z.bytes.begin() + z.local_offsets[1], z.bytes.end());
    settings.quiet = 1;
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
    EXPECT_EQ(entry(0).compressed_size, 50u);
    EXPECT_EQ(entry(1).header_offset, z.local_offsets[1] + junk.size());
    EXPECT_EQ(messages(), "");
    EXPECT_TRUE(archive_state.repair_lost_data);

    settings.quiet = 0;
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(err, "\tkuv warning: passed over 9 damaged bytes at offset " +
                       std::to_string(z.local_offsets[1]) + " in " + path + "\n");
}

TEST_F(Recovery, EntriesThatFailTheirCheckAreLeftOut) {
    ZipImage z = build_zip(three_entries());
    Bytes b = z.bytes;
    b[z.local_offsets[1] + 30 + 7 + 9 + 2] ^= 0x20;  // a byte of "bbbb"
    for (int fix : {1, 2}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(b, fix), E_OK);
        EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));
        EXPECT_EQ(err, std::string("\tkuv warning: entry left out, CRC ") +
                           (fix == 1 ? "or size " : "") + "does not match: b/c.dat\n");
        EXPECT_TRUE(archive_state.repair_lost_data);
    }
}

TEST_F(Recovery, FullRecoveryWalksPastBrokenHeaders) {
    ZipImage z = build_zip(three_entries());
    // The second entry's signature garbled: its bytes are passed over, and
    // the entry is read where its central header says it is.
    Bytes b = z.bytes;
    b[z.local_offsets[1] + 3] = 5;
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
    EXPECT_EQ(entry(1).header_offset, z.local_offsets[1]);
    EXPECT_EQ(entry(1).crc, test::crc_of("bbbb"));
    EXPECT_NE(err.find("passed over 50 damaged bytes"), std::string::npos) << err;
    EXPECT_TRUE(archive_state.repair_lost_data);
    // Without the directory the entry is lost.
    archive_state = ArchiveState{};
    Bytes alone(b.begin(), b.begin() + z.central_offset);
    ASSERT_EQ(recover(alone, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));

    // A name length that takes in the extra field: the central header's
    // name mends it; without a directory the header counts as garbled.
    b = z.bytes;
    put16(&b[z.local_offsets[1] + local_field::NAME_LENGTH], 7 + 5);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(err, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
    EXPECT_EQ(entry(1).local_extra(), three_entries()[1].local_extra);
    EXPECT_FALSE(archive_state.repair_lost_data);
    b.resize(z.central_offset);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));
    EXPECT_TRUE(archive_state.repair_lost_data);

    // A name length that runs past the end of the file: mended the same way,
    // or passed over.
    b = z.bytes;
    put16(&b[z.local_offsets[1] + local_field::NAME_LENGTH], 0xFFFF);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
    b.resize(z.central_offset);
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(b, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));
    EXPECT_NE(err.find("passed over 50 damaged bytes"), std::string::npos) << err;

    // A zero-length name: said, and the walk goes on behind it.
    std::vector<ZipEntrySpec> specs = three_entries();
    specs[1].name = "";
    archive_state = ArchiveState{};
    ASSERT_EQ(recover(build_zip(specs).bytes, 2), E_OK);
    EXPECT_EQ(err, "\tkuv warning: zero-length name for entry #2\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));
    EXPECT_TRUE(archive_state.repair_lost_data);

    // Cut inside a name: the archive ends there, the entries before stay.
    archive_state = ArchiveState{};
    Bytes cut(z.bytes.begin(), z.bytes.begin() + z.local_offsets[2] + 32);
    ASSERT_EQ(recover(cut, 2), E_OK);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat"}));
    EXPECT_TRUE(archive_state.repair_lost_data);
}

TEST_F(Recovery, DescriptorsWithoutSignatureOrWithZip64Sizes) {
    std::vector<ZipEntrySpec> specs = {
        spec("s1", std::string(12, '\0') + "zeros first", FLAG_DATA_DESCRIPTOR),
        spec("plain", "x")};
    ZipImage z = build_zip(specs);
    std::size_t descriptor = z.local_offsets[1] - DESCRIPTOR_SIZE;
    // Twelve bytes, without the signature.
    Bytes bare(z.bytes.begin(), z.bytes.begin() + static_cast<long>(descriptor));
    bare.insert(bare.end(), z.bytes.begin() + static_cast<long>(descriptor) + 4,
                z.bytes.begin() + z.central_offset);
    // Twenty-four bytes: 64-bit sizes.
    Bytes wide(z.bytes.begin(), z.bytes.begin() + static_cast<long>(descriptor) + 8);
    for (int i = 0; i < 2; ++i) {
        test::append32(wide, static_cast<uint32_t>(specs[0].data.size()));
        test::append32(wide, 0);
    }
    wide.insert(wide.end(), z.bytes.begin() + z.local_offsets[1],
                z.bytes.begin() + z.central_offset);
    for (const Bytes* b : {&bare, &wide}) {
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(*b, 2), E_OK) << err;
        ASSERT_EQ(names(), (std::vector<std::string>{"s1", "plain"}));
        EXPECT_EQ(entry(0).compressed_size, specs[0].data.size());
        EXPECT_EQ(entry(0).crc, test::crc_of(specs[0].data));
        EXPECT_EQ(entry(1).header_offset, b->size() - 30 - 5 - 1);
    }
}

TEST_F(Recovery, FullRecoveryTakesARecordedSizeThatEndsAtTheNextHeader) {
    // Stored data that holds local and central signatures of its own, as an
    // archive stored inside the archive does.
    std::string inner = std::string("PK\x03\x04", 4) + "inner header" +
                        std::string("PK\x01\x02", 4) + "inner central";
    ZipImage z = build_zip({spec("inner.zip", inner), spec("after", "kept")});
    settings.quiet = 1;
    ASSERT_EQ(recover(z.bytes, 2), E_OK) << err;
    EXPECT_EQ(names(), (std::vector<std::string>{"inner.zip", "after"}));
    EXPECT_EQ(entry(0).compressed_size, inner.size());
    EXPECT_EQ(entry(1).header_offset, z.local_offsets[1]);
    EXPECT_EQ(messages(), "");
    EXPECT_EQ(archive_state.central_offset, z.central_offset);
}

TEST_F(Recovery, DescriptorInsideTheDataIsSteppedOver) {
    // A streamed entry whose data holds a descriptor that records another
    // size: the walk goes on to the descriptor that matches.
    Bytes fake;
    test::append32(fake, DESCRIPTOR_SIGNATURE);
    test::append32(fake, 0x12345678);
    test::append32(fake, 3);
    test::append32(fake, 3);
    std::string data = "head" + std::string(fake.begin(), fake.end()) + "tail";
    ZipImage z = build_zip({spec("s1", data, FLAG_DATA_DESCRIPTOR), spec("plain", "x")});
    for (int fix : {1, 2}) {
        SCOPED_TRACE(fix);
        archive_state = ArchiveState{};
        ASSERT_EQ(recover(z.bytes, fix), E_OK) << err;
        EXPECT_EQ(names(), (std::vector<std::string>{"s1", "plain"}));
        EXPECT_EQ(entry(0).compressed_size, data.size());
        EXPECT_EQ(entry(0).crc, test::crc_of(data));
        EXPECT_EQ(archive_state.central_offset, z.central_offset);
    }
}

// Raw deflate data of `text`, by zlib.
std::string deflated(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(Recovery, FullRecoveryReadsTheCentralZip64BlockInItsOrder) {
    // A streamed deflated entry whose descriptor disagrees with its data: -FF
    // keeps it only by its central header, found by its local header offset
    // and matched by its CRC and both sizes.  The central header keeps the
    // marked ones (0xFFFFFFFF) in its Zip64 block: uncompressed size,
    // compressed size, offset, each there only when marked.
    const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 3000; ++i) t += "line " + std::to_string(i % 17) + " of text\n";
        return t;
    }();
    const std::string packed = deflated(text);
    ASSERT_LT(packed.size(), text.size());
    struct Case {
        const char* name;
        bool uncompressed, compressed, offset;
        bool swapped;  // the block's first two values written the wrong way round
        bool kept;
    };
    const Case cases[] = {
        {"offset", false, false, true, false, true},
        {"compressed+offset", false, true, true, false, true},
        {"uncompressed+offset", true, false, true, false, true},
        {"all three", true, true, true, false, true},
        {"both sizes", true, true, false, false, true},
        {"both sizes swapped", true, true, false, true, false},
        {"all three, sizes swapped", true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> values;
        if (c.uncompressed) values.push_back(text.size());
        if (c.compressed) values.push_back(packed.size());
        if (c.swapped) std::swap(values[0], values[1]);
        std::vector<ZipEntrySpec> specs = three_entries();
        specs[1] = spec("b/c.dat", packed, FLAG_DATA_DESCRIPTOR);
        specs[1].version_needed = 45;
        const std::size_t count = values.size() + (c.offset ? 1 : 0);
        specs[1].central_extra = {0x01, 0x00, static_cast<uint8_t>(8 * count), 0x00};
        specs[1].central_extra.resize(4 + 8 * count, 0);
        ZipImage z = build_zip(specs);
        if (c.offset) values.push_back(z.local_offsets[1]);
        Bytes b = z.bytes;
        put16(&b[z.local_offsets[1] + local_field::METHOD], 8);
        uint8_t* h = &b[z.central_offsets[1]];
        put16(h + central_field::METHOD, 8);
        put32(h + central_field::CRC, test::crc_of(text));
        put32(h + central_field::UNCOMPRESSED_SIZE,
              c.uncompressed ? ZIP64_MARK : static_cast<uint32_t>(text.size()));
        put32(h + central_field::COMPRESSED_SIZE,
              c.compressed ? ZIP64_MARK : static_cast<uint32_t>(packed.size()));
        if (c.offset) put32(h + central_field::HEADER_OFFSET, ZIP64_MARK);
        for (std::size_t i = 0; i < values.size(); ++i)
            put64(h + CENTRAL_HEADER_SIZE + specs[1].name.size() + 4 + 8 * i, values[i]);
        // The descriptor behind the data (build_zip's, of the packed bytes)
        // holds neither the CRC nor the size of the text.
        ASSERT_EQ(get32(&b[z.local_offsets[2] - DESCRIPTOR_SIZE]), DESCRIPTOR_SIGNATURE);

        archive_state = ArchiveState{};
        ASSERT_EQ(recover(b, 2), E_OK) << err;
        if (!c.kept) {
            EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "last"}));
            EXPECT_NE(err.find("entry left out"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        ASSERT_EQ(names(), (std::vector<std::string>{"a.txt", "b/c.dat", "last"}));
        EXPECT_EQ(entry(1).header_offset, z.local_offsets[1]);
        EXPECT_EQ(entry(1).crc, test::crc_of(text));
        EXPECT_EQ(entry(1).compressed_size, packed.size());
        EXPECT_EQ(entry(1).uncompressed_size, text.size());
        EXPECT_EQ(entry(2).header_offset, z.local_offsets[2]);
        EXPECT_FALSE(archive_state.repair_lost_data);
    }
}

}  // namespace
}  // namespace kuv
