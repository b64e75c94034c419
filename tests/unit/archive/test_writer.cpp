// The record writers (exact bytes, short writes) and copy_entry (what it
// copies, the offsets it keeps, the -FF and -FFF header rewrite, an old
// archive that ends early).
// kuv-test: small
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/reader.h"
#include "archive/record_layout.h"
#include "archive/writer.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

using test::Bytes;

// An unnamed temporary stream holding `bytes`, positioned at the start.
std::FILE* stream_with(const Bytes& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

Bytes contents(std::FILE* f) {
    std::string s = test::stream_text(f);
    return Bytes(s.begin(), s.end());
}

class Writer : public ::testing::Test {
  protected:
    // Each test gets a fresh unnamed temporary stream for the writers' output, and TearDown closes
    // it, so a test that writes to `out` needs no cleanup of its own.
    void SetUp() override { out = std::tmpfile(); }
    void TearDown() override { std::fclose(out); }
    test::ArchiveStateFixture state;
    // The run's objects under the names the tests use.
    RunSettings& settings = state.settings;
    ArchiveState& archive_state = state.archive_state;
    int read_archive() { return state.read_archive(); }
    std::size_t entry_count() const { return state.entry_count(); }
    // The position of the archive being written.
    uint64_t output_offset = 0;
    // Forwards the fixture's output_offset and settings.fix_mode, so a test sets them before the
    // call. The copy tests show that copy_entry moves header_offset to the value output_offset had
    // before the call, and advances output_offset by every byte it wrote.
    int copy_entry(ArchiveEntry& e, std::FILE* in, std::FILE* out) {
        return kuv::copy_entry(e, in, out, output_offset, settings.fix_mode);
    }
    std::FILE* out = nullptr;
};

// Most multi-byte fields hold distinct byte values, so the expected arrays below show each field's
// place and its little-endian order. flags (0x0002) differs from local_flags (0x0006), so a test
// can tell which header takes which.
ArchiveEntry sample_entry() {
    ArchiveEntry e;
    e.version_made_by = 0x0317;
    e.version_needed = 20;
    e.flags = 0x0002;
    e.local_flags = 0x0006;
    e.compression_method = 8;
    e.dos_time = 0x5A8C6001;
    e.crc = 0xCAFEBABE;
    e.compressed_size = 0x01020304;
    e.uncompressed_size = 0x05060708;
    e.set_stored_name("0123456789");
    e.name_length = 10;
    e.set_local_extra(Bytes{0x55, 0x54, 0x05, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44});
    e.set_central_extra(e.local_extra());
    e.extra_shared = true;
    e.local_extra_length = e.central_extra_length = 9;
    e.set_comment("hi");
    e.comment_length = 2;
    e.disk_start = 0;
    e.internal_attributes = 1;
    e.external_attributes = 0x81A40020;
    e.header_offset = 0x0A0B0C0D;
    return e;
}

TEST_F(Writer, LocalHeaderBytes) {
    ArchiveEntry e = sample_entry();
    ASSERT_EQ(write_local_header(e, out), E_OK);
    Bytes b = contents(out);
    // The local header is signature, version needed 20, local_flags 6, method 8, time, crc,
    // compressed then uncompressed size, name length 10 and extra length 9, followed by name and
    // extra. It has no version-made-by, comment, attributes or offset fields.
    const Bytes expected = {0x50, 0x4B, 0x03, 0x04, 20,   0,    0x06, 0,    8,    0,
                            0x01, 0x60, 0x8C, 0x5A, 0xBE, 0xBA, 0xFE, 0xCA, 0x04, 0x03,
                            0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 10,   0,    9,    0,
                            '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',
                            0x55, 0x54, 0x05, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // 30 fixed bytes + 10 name + 9 extra = 49.
    EXPECT_EQ(b.size(), 49u);
    EXPECT_EQ(b, expected);
}

TEST_F(Writer, CentralHeaderBytes) {
    ArchiveEntry e = sample_entry();
    ASSERT_EQ(write_central_header(e, out), E_OK);
    Bytes b = contents(out);
    // 46 fixed bytes + 10 name + 9 extra + 2 comment = 67.
    ASSERT_EQ(b.size(), 46u + 10 + 9 + 2);
    // Unlike the local header, this one starts with version made by 0x0317 (bytes 17 03) and uses
    // flags 0x0002. After the extra length come comment length 2, disk start 0, internal
    // attributes 1, the external attributes and the header offset 0x0A0B0C0D, all little-endian.
    const Bytes fixed = {0x50, 0x4B, 0x01, 0x02, 0x17, 0x03, 20,   0,    0x02, 0,    8,    0,
                         0x01, 0x60, 0x8C, 0x5A, 0xBE, 0xBA, 0xFE, 0xCA, 0x04, 0x03, 0x02, 0x01,
                         0x08, 0x07, 0x06, 0x05, 10,   0,    9,    0,    2,    0,    0,    0,
                         1,    0,    0x20, 0x00, 0xA4, 0x81, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 46), fixed);
    EXPECT_EQ(std::string(b.begin() + 46, b.begin() + 56), "0123456789");
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 65), e.central_extra());
    EXPECT_EQ(std::string(b.begin() + 65, b.end()), "hi");
}

TEST_F(Writer, DescriptorBytes) {
    ArchiveEntry e = sample_entry();
    ASSERT_EQ(write_data_descriptor(e, out), E_OK);
    // The sizes are 4 bytes each, giving 16 bytes in all, because sample_entry has no local Zip64
    // block.
    const Bytes expected = {0x50, 0x4B, 0x07, 0x08, 0xBE, 0xBA, 0xFE, 0xCA,
                            0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
    EXPECT_EQ(contents(out), expected);
}

TEST_F(Writer, EndRecordBytes) {
    ASSERT_EQ(write_end_record(3, 0x100, 0x2000, "", out), E_OK);
    Bytes b = contents(out);
    // The 22 bytes are: signature, two zero disk numbers, entry count 3 on this disk and in total,
    // central size 0x100, central offset 0x2000 and a zero comment length.
    const Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0,    0, 3, 0, 3,
                            0,    0,    1,    0,    0, 0, 0x20, 0, 0, 0, 0};
    EXPECT_EQ(b, expected);

    // An archive with no entries still gets a full 22-byte record; only the directory offset
    // (1234, at byte 16) is nonzero.
    std::FILE* empty = std::tmpfile();
    ASSERT_EQ(write_end_record(0, 0, 1234, "", empty), E_OK);
    Bytes e = contents(empty);
    std::fclose(empty);
    ASSERT_EQ(e.size(), 22u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 16),
              Bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(get32(&e[16]), 1234u);
    EXPECT_EQ(get16(&e[20]), 0u);
}

TEST_F(Writer, EndRecordWithComment) {
    ASSERT_EQ(write_end_record(1, 10, 20, "note", out), E_OK);
    Bytes b = contents(out);
    // 22 fixed bytes + the 4-byte comment, whose length sits in the last two fixed bytes.
    ASSERT_EQ(b.size(), 26u);
    EXPECT_EQ(get16(&b[20]), 4u);
    EXPECT_EQ(std::string(b.begin() + 22, b.end()), "note");
}

TEST_F(Writer, ShortWritesAreTempFileFailures) {
    // On Linux, every write to /dev/full fails with ENOSPC.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // With no buffer, the failure shows up in the fwrite inside each writer rather than at a later
    // flush or fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    ArchiveEntry e = sample_entry();
    EXPECT_EQ(write_local_header(e, full), E_TEMP_FILE);
    EXPECT_EQ(write_central_header(e, full), E_TEMP_FILE);
    EXPECT_EQ(write_end_record(0, 0, 0, "comment", full), E_TEMP_FILE);
    std::fclose(full);
}

// The old archive of the copy tests: 100 bytes of stub, then an entry with
// a 5-byte name and 200 data bytes (and a descriptor), then a tail.
struct OldArchive {
    Bytes bytes;
    ArchiveEntry entry;
};

// The offsets the copy tests rely on are: stub at 0..99, local header at 100..134 (30 + 5-byte
// name), data bytes 0..199 at 135..334, optional descriptor at 335..350, then 50 'T' bytes.
OldArchive old_archive(bool descriptor, std::string name = "a.txt") {
    OldArchive a;
    a.bytes.assign(100, 'S');
    ArchiveEntry& e = a.entry;
    e.version_needed = 10;
    e.local_flags = e.flags = descriptor ? FLAG_DATA_DESCRIPTOR : 0;
    e.compressed_size = e.uncompressed_size = 200;
    e.crc = 0x11223344;
    e.set_stored_name(name);
    e.name_length = static_cast<uint16_t>(name.size());
    e.header_offset = 100;
    std::FILE* tmp = std::tmpfile();
    // gtest's ASSERT macros only work in functions returning void, so a failed write aborts
    // instead.
    if (write_local_header(e, tmp) != E_OK) std::abort();
    Bytes header = contents(tmp);
    std::fclose(tmp);
    // A different version in the old header shows which header was copied.
    header[local_field::VERSION_NEEDED] = 99;
    test::append(a.bytes, header);
    for (int i = 0; i < 200; ++i) a.bytes.push_back(static_cast<uint8_t>(i));
    if (descriptor) {
        test::append32(a.bytes, DESCRIPTOR_SIGNATURE);
        test::append32(a.bytes, e.crc);
        test::append32(a.bytes, 200);
        test::append32(a.bytes, 200);
    }
    // The tail must never appear in a copy; it shows that copy_entry stops at the entry's end.
    a.bytes.insert(a.bytes.end(), 50, 'T');
    return a;
}

TEST_F(Writer, CopyMovesHeaderDataAndDescriptor) {
    for (bool descriptor : {false, true}) {
        SCOPED_TRACE(descriptor ? "descriptor" : "no descriptor");
        OldArchive a = old_archive(descriptor);
        std::FILE* in = stream_with(a.bytes);
        std::FILE* dest = std::tmpfile();
        // A 3-byte prefix makes the starting output offset nonzero, so the rewritten header_offset
        // (3) differs from the old 100.
        std::fputs("XYZ", dest);
        output_offset = 3;
        ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
        // 35 header + 200 data = 235, or 251 with the 16-byte descriptor; the tail is not counted.
        std::size_t moved = descriptor ? 251 : 235;
        EXPECT_EQ(output_offset, 3 + moved);
        EXPECT_EQ(a.entry.header_offset, 3u);
        Bytes b = contents(dest);
        ASSERT_EQ(b.size(), 3 + moved);
        // Without repair the copy is byte for byte from offset 100, including the old header's
        // version 99.
        EXPECT_EQ(Bytes(b.begin() + 3, b.end()),
                  Bytes(a.bytes.begin() + 100, a.bytes.begin() + 100 + static_cast<long>(moved)));
        std::fclose(in);
        std::fclose(dest);
    }
}

TEST_F(Writer, CopyWithFullRepairRewritesTheHeader) {
    // Mode 2 is -FF; the header is rebuilt from the entry instead of copied.
    settings.fix_mode = 2;
    OldArchive a = old_archive(false);
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
    // The rebuilt header is again 30 + 5 bytes, because the entry's name is the same 5 bytes.
    EXPECT_EQ(output_offset, 235u);
    EXPECT_EQ(a.entry.header_offset, 0u);
    Bytes b = contents(dest);
    ASSERT_EQ(b.size(), 235u);
    EXPECT_EQ(b[local_field::VERSION_NEEDED], 10);  // from the entry, not the old header
    EXPECT_EQ(get16(&b[local_field::NAME_LENGTH]), 5u);
    // The data were read from offset 135.
    EXPECT_EQ(Bytes(b.begin() + 35, b.end()), Bytes(a.bytes.begin() + 135, a.bytes.begin() + 335));
    std::fclose(in);
    std::fclose(dest);
}

// -FF writes the descriptor afresh from the entry, in the width its new
// local header calls for: 16 bytes, or 24 behind a local Zip64 block.
TEST_F(Writer, FullRepairWritesTheDescriptorAfresh) {
    settings.fix_mode = 2;
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        OldArchive a = old_archive(true);
        // 135 = 100 + 30 + 5, where the data begin in the old archive.
        a.entry.set_repair_data_offset(135);
        if (zip64) {
            // A Zip64 extra block, id 0x0001, declaring 16 data bytes. It is zero-filled to 20
            // bytes, and the writer fills in both 64-bit sizes.
            Bytes zip64_block = {0x01, 0x00, 16, 0};
            zip64_block.resize(20);
            a.entry.set_local_extra(zip64_block);
            a.entry.local_extra_length = 20;
            a.entry.local_zip64 = true;
        }
        std::FILE* in = stream_with(a.bytes);
        std::FILE* dest = std::tmpfile();
        output_offset = 0;
        ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
        Bytes b = contents(dest);
        // 30 + 5-byte name, plus the 20-byte Zip64 block when present.
        const std::size_t header = 35 + (zip64 ? 20 : 0);
        const std::size_t descriptor = zip64 ? 24 : 16;
        ASSERT_EQ(b.size(), header + 200 + descriptor);
        EXPECT_EQ(output_offset, b.size());
        EXPECT_EQ(Bytes(b.begin() + static_cast<long>(header),
                        b.begin() + static_cast<long>(header) + 200),
                  Bytes(a.bytes.begin() + 135, a.bytes.begin() + 335));
        const uint8_t* d = &b[header + 200];
        EXPECT_EQ(get32(d), DESCRIPTOR_SIGNATURE);
        EXPECT_EQ(get32(d + 4), 0x11223344u);
        if (zip64) {
            EXPECT_EQ(get32(&b[local_field::COMPRESSED_SIZE]), 0xFFFFFFFFu);
            // The block's values start at 35 + 4 = 39; the next value is at 47.
            EXPECT_EQ(get64(&b[39]), 200u) << "the block holds the sizes";
            EXPECT_EQ(get64(&b[47]), 200u);
            EXPECT_EQ(get64(d + 8), 200u);
            EXPECT_EQ(get64(d + 16), 200u);
        } else {
            // The old descriptor was built from the same crc and 200-byte sizes, so a fresh
            // 16-byte one matches it byte for byte.
            EXPECT_EQ(Bytes(d, d + 16), Bytes(a.bytes.begin() + 335, a.bytes.begin() + 351))
                << "the same bytes as the old descriptor";
        }
        std::fclose(in);
        std::fclose(dest);
    }
}

TEST_F(Writer, TripleRepairCutsTheNameAtItsFirstNul) {
    settings.fix_mode = 3;
    // The name is still 5 bytes long, with a NUL at index 3, so the old header spans 35 bytes.
    OldArchive a = old_archive(false, std::string("abc\0e", 5));
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
    EXPECT_EQ(a.entry.name_length, 3u);
    Bytes b = contents(dest);
    // 30 + the cut 3-byte name + 200 data.
    ASSERT_EQ(b.size(), 33u + 200);
    EXPECT_EQ(get16(&b[local_field::NAME_LENGTH]), 3u);
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 33), "abc");
    // Data still come from behind the old five-byte name.
    EXPECT_EQ(Bytes(b.begin() + 33, b.end()), Bytes(a.bytes.begin() + 135, a.bytes.begin() + 335));
    // 33 + 200.
    EXPECT_EQ(output_offset, 233u);

    // The central header takes its name length from the entry, which copy_entry has cut to 3; with
    // no extra or comment it is 46 + 3 bytes.
    std::FILE* central = std::tmpfile();
    ASSERT_EQ(write_central_header(a.entry, central), E_OK);
    Bytes c = contents(central);
    EXPECT_EQ(get16(&c[central_field::NAME_LENGTH]), 3u);
    EXPECT_EQ(c.size(), 46u + 3);
    std::fclose(central);
    std::fclose(in);
    std::fclose(dest);
}

TEST_F(Writer, CopyOfAnEntryCutShortFails) {
    for (int fix : {0, 2}) {
        SCOPED_TRACE(fix);
        settings.fix_mode = fix;
        OldArchive a = old_archive(false);
        // 285 bytes: the archive stops 150 bytes into the 200 data bytes.
        a.bytes.resize(100 + 35 + 150);  // the archive ends inside the data
        std::FILE* in = stream_with(a.bytes);
        std::FILE* dest = std::tmpfile();
        output_offset = 0;
        // A plain copy and a -FF rebuild both report the early end the same way.
        EXPECT_EQ(copy_entry(a.entry, in, dest), E_UNEXPECTED_END);
        std::fclose(in);
        std::fclose(dest);
    }
}

TEST_F(Writer, CopyPastFourGibibytesKeepsTheLocalBytes) {
    // The destination is sparse: its positions are the archive offsets.
    const uint64_t at = (uint64_t{1} << 32) + 7;
    OldArchive a = old_archive(true);
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    ASSERT_EQ(fseeko(dest, static_cast<off_t>(at), SEEK_SET), 0);
    output_offset = at;
    ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
    EXPECT_EQ(a.entry.header_offset, at);
    EXPECT_EQ(output_offset, at + 251);
    // The flush pushes the stdio buffer to the file before pread reads it through the descriptor.
    std::fflush(dest);
    Bytes moved(251);
    // pread reads at an absolute offset without moving the stream's position.
    ASSERT_EQ(pread(fileno(dest), moved.data(), moved.size(), static_cast<off_t>(at)), 251);
    EXPECT_EQ(moved, Bytes(a.bytes.begin() + 100, a.bytes.begin() + 351));

    // Only the central header learns the new offset, in a Zip64 block.
    ASSERT_EQ(prepare_central_zip64(a.entry), E_OK);
    ASSERT_EQ(write_central_header(a.entry, out), E_OK);
    Bytes c = contents(out);
    // 46 fixed + 5 name + a 12-byte Zip64 block (4-byte header + one 8-byte offset); the old entry
    // had no extra.
    ASSERT_EQ(c.size(), 46u + 5 + 12);
    EXPECT_EQ(get32(&c[central_field::HEADER_OFFSET]), 0xFFFFFFFFu);
    EXPECT_EQ(get32(&c[central_field::COMPRESSED_SIZE]), 200u) << "sizes that fit stay";
    // Adding a Zip64 block raises version needed from 10 to 45.
    EXPECT_EQ(get16(&c[central_field::VERSION_NEEDED]), 45u);
    EXPECT_EQ(get16(&c[central_field::EXTRA_LENGTH]), 12u);
    // The block starts right after the name, at 46 + 5 = 51: id 0x0001, length 8.
    EXPECT_EQ(Bytes(c.begin() + 51, c.begin() + 55), Bytes({0x01, 0x00, 0x08, 0x00}));
    EXPECT_EQ(get64(&c[55]), at);
    std::fclose(in);
    std::fclose(dest);
}

// The central Zip64 block holds exactly the fields that overflow, in their
// order; a block the entry already had keeps its fields and is widened, the
// other extra blocks stay.
TEST_F(Writer, CentralZip64BlockHoldsTheOverflowedFields) {
    // 5 GiB, beyond 32 bits.
    const uint64_t big = uint64_t{5} << 30;
    struct Case {
        uint64_t uncompressed, compressed, offset;
        uint8_t old_marks;  // a block read from the archive with these fields
        std::vector<uint64_t> values;
    };
    // The values appear in the fixed order uncompressed, compressed, offset, and only the
    // overflowing ones appear. 0xFFFFFFFF itself counts as overflow, as the fourth case shows.
    const Case cases[] = {
        {big, 1000, 10, 0, {big}},
        {big, big - 1, 10, 0, {big, big - 1}},
        {10, 10, big, 0, {big}},
        {0xFFFFFFFFu, 5, 0xFFFFFFFFu, 0, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {big, 10, big + 1, 0, {big, big + 1}},
        // Python's force_zip64 marks small sizes; the moved offset joins them.
        {10, 8, big, ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED, {10, 8, big}},
        {10, 8, 20, ZIP64_MARKED_UNCOMPRESSED | ZIP64_MARKED_COMPRESSED, {10, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        ArchiveEntry e = sample_entry();
        e.uncompressed_size = c.uncompressed;
        e.compressed_size = c.compressed;
        e.header_offset = c.offset;
        if (c.old_marks != 0) {
            // An existing Zip64 block with two 8-byte values: uncompressed 10, then compressed 8.
            const Bytes block = {0x01, 0x00, 16, 0, 10, 0, 0, 0, 0, 0,
                                 0,    0,    8,  0, 0,  0, 0, 0, 0, 0};
            Bytes extra = e.central_extra().copy();
            extra.insert(extra.end(), block.begin(), block.end());
            e.set_central_extra(extra);
            e.central_extra_length = static_cast<uint16_t>(e.central_extra().size());
            // The central extra now differs from the local one, so it can no longer be shared.
            e.extra_shared = false;
            e.zip64_marked = c.old_marks;
        }
        ASSERT_EQ(prepare_central_zip64(e), E_OK);
        std::FILE* f = std::tmpfile();
        ASSERT_EQ(write_central_header(e, f), E_OK);
        Bytes h = contents(f);
        std::fclose(f);
        // 46 fixed bytes + the 10-byte name; after the extra come the 2 comment bytes.
        const std::size_t extra_at = 46 + 10;
        const std::size_t extra_length = get16(&h[central_field::EXTRA_LENGTH]);
        ASSERT_EQ(h.size(), extra_at + extra_length + 2);
        // The timestamp block is kept whole beside the Zip64 block.
        const Bytes extra(h.begin() + extra_at, h.begin() + extra_at + extra_length);
        const Bytes timestamp = sample_entry().central_extra().copy();
        EXPECT_NE(std::search(extra.begin(), extra.end(), timestamp.begin(), timestamp.end()),
                  extra.end());
        std::size_t z = 0;
        while (get16(&extra[z]) != EXTRA_ZIP64) z += 4 + get16(&extra[z + 2]);
        ASSERT_EQ(get16(&extra[z + 2]), 8 * c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(get64(&extra[z + 4 + 8 * i]), c.values[i]) << i;
        }
        // A field marked in the old block gets 0xFFFFFFFF in the fixed header even when its value
        // is small.
        const bool marks_u = c.uncompressed >= 0xFFFFFFFFu || c.old_marks != 0;
        const bool marks_c = c.compressed >= 0xFFFFFFFFu || c.old_marks != 0;
        const bool marks_o = c.offset >= 0xFFFFFFFFu;
        EXPECT_EQ(get32(&h[central_field::UNCOMPRESSED_SIZE]),
                  marks_u ? 0xFFFFFFFFu : c.uncompressed);
        EXPECT_EQ(get32(&h[central_field::COMPRESSED_SIZE]), marks_c ? 0xFFFFFFFFu : c.compressed);
        EXPECT_EQ(get32(&h[central_field::HEADER_OFFSET]), marks_o ? 0xFFFFFFFFu : c.offset);
        // Version needed stays at sample_entry's 20 only when an old block existed and nothing was
        // added to it; any new field raises it to 45.
        EXPECT_EQ(get16(&h[central_field::VERSION_NEEDED]),
                  c.values.size() == 2 && c.old_marks != 0 ? 20u : 45u);
    }
}

// Sizes past 32 bits in a local header: markers in both fields, the values
// in the Zip64 block (made for a header written afresh), and a 24-byte
// descriptor.
TEST_F(Writer, LocalZip64BlockAndWideDescriptor) {
    ArchiveEntry e = sample_entry();
    e.uncompressed_size = (uint64_t{1} << 32) + 1;
    e.compressed_size = 4000000;
    ASSERT_EQ(prepare_local_zip64(e), E_OK);
    EXPECT_TRUE(e.local_zip64);
    EXPECT_EQ(e.version_needed, 45u);
    ASSERT_EQ(write_local_header(e, out), E_OK);
    Bytes b = contents(out);
    // 30 fixed + 10 name + 20 Zip64 block + the 9-byte timestamp block.
    ASSERT_EQ(b.size(), 30u + 10 + 20 + 9);
    EXPECT_EQ(get32(&b[local_field::COMPRESSED_SIZE]), 0xFFFFFFFFu);
    EXPECT_EQ(get32(&b[local_field::UNCOMPRESSED_SIZE]), 0xFFFFFFFFu);
    EXPECT_EQ(get16(&b[local_field::EXTRA_LENGTH]), 29u);
    // The Zip64 block goes first among the extras, at 30 + 10 = 40. It holds uncompressed (44)
    // before compressed (52), the reverse of the fixed fields' order.
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 44), Bytes({0x01, 0x00, 16, 0}));
    EXPECT_EQ(get64(&b[44]), e.uncompressed_size);
    EXPECT_EQ(get64(&b[52]), e.compressed_size);
    EXPECT_EQ(Bytes(b.begin() + 60, b.end()), sample_entry().local_extra());

    std::FILE* d = std::tmpfile();
    // The entry now has a local Zip64 block, so the descriptor widens its sizes to 8 bytes each: 4
    // + 4 + 8 + 8 = 24.
    EXPECT_EQ(data_descriptor_size(e), 24u);
    ASSERT_EQ(write_data_descriptor(e, d), E_OK);
    Bytes desc = contents(d);
    std::fclose(d);
    ASSERT_EQ(desc.size(), 24u);
    EXPECT_EQ(get32(&desc[0]), DESCRIPTOR_SIGNATURE);
    EXPECT_EQ(get32(&desc[4]), e.crc);
    EXPECT_EQ(get64(&desc[8]), e.compressed_size);
    EXPECT_EQ(get64(&desc[16]), e.uncompressed_size);
}

// More than 65535 entries, or a central directory whose size or offset does
// not fit 32 bits: the Zip64 end record and locator, then the end record
// with markers in the fields that overflow.
TEST_F(Writer, Zip64EndRecordAndLocator) {
    struct Case {
        uint64_t count, size, start;
    };
    // Each case overflows at least one limit: the count past 65535, the size or the offset at or
    // past 0xFFFFFFFF. The last case overflows two.
    const Case cases[] = {
        {65536, 5000000, 1000},
        {3, 200, uint64_t{6} << 30},
        {2, 0xFFFFFFFFu, 50},
        {70000, 3000000, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_TRUE(needs_zip64_end(c.count, c.size, c.start));
        std::FILE* f = std::tmpfile();
        ASSERT_EQ(write_end_record(c.count, c.size, c.start, "hi", f), E_OK);
        Bytes b = contents(f);
        std::fclose(f);
        ASSERT_EQ(b.size(), end_records_size(c.count, c.size, c.start, 2));
        // 56 Zip64 end record + 20 locator + 22 end record + 2 comment bytes = 100.
        ASSERT_EQ(b.size(), 56u + 20 + 22 + 2);
        EXPECT_EQ(get32(&b[0]), ZIP64_END_SIGNATURE);
        // The stored record size leaves out the leading 12 bytes of signature and size field: 56 −
        // 12 = 44.
        EXPECT_EQ(get64(&b[4]), 44u);
        // Offset 12 holds version made by; offset 14 holds version needed, which is 45.
        EXPECT_EQ(get16(&b[14]), 45u);
        EXPECT_EQ(get32(&b[16]), 0u);
        EXPECT_EQ(get32(&b[20]), 0u);
        EXPECT_EQ(get64(&b[24]), c.count);
        EXPECT_EQ(get64(&b[32]), c.count);
        EXPECT_EQ(get64(&b[40]), c.size);
        EXPECT_EQ(get64(&b[48]), c.start);
        EXPECT_EQ(get32(&b[56]), ZIP64_LOCATOR_SIGNATURE);
        // The locator starts at 56 and points at the Zip64 end record, which is written right
        // after the directory. In the first case that is 1000 + 5000000.
        EXPECT_EQ(get64(&b[64]), c.start + c.size) << "the record stands behind the directory";
        // The total number of disks is 1.
        EXPECT_EQ(get32(&b[72]), 1u);
        // The classic end record follows the 20-byte locator: 56 + 20 = 76.
        const uint8_t* e = &b[76];
        EXPECT_EQ(get32(e), END_SIGNATURE);
        EXPECT_EQ(get16(e + end_field::ENTRIES_TOTAL), c.count > 65535 ? 0xFFFF : c.count);
        EXPECT_EQ(get16(e + end_field::ENTRIES_ON_DISK), c.count > 65535 ? 0xFFFF : c.count);
        EXPECT_EQ(get32(e + end_field::CENTRAL_SIZE), c.size >= 0xFFFFFFFFu ? 0xFFFFFFFFu : c.size);
        EXPECT_EQ(get32(e + end_field::CENTRAL_OFFSET),
                  c.start >= 0xFFFFFFFFu ? 0xFFFFFFFFu : c.start);
        EXPECT_EQ(std::string(b.end() - 2, b.end()), "hi");
    }
    // At the limits themselves the classic end record is all there is.
    EXPECT_FALSE(needs_zip64_end(65535, 0xFFFFFFFEu, 0xFFFFFFFEu));
    // 22 bytes with an empty comment and no Zip64 records.
    EXPECT_EQ(end_records_size(65535, 0xFFFFFFFEu, 0xFFFFFFFEu, 0), 22u);
}

// Headers written by the writers read back through the reader unchanged.
TEST_F(Writer, WrittenArchiveReadsBack) {
    test::TempDir dir;
    std::string path = dir.file("round.kuv");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<ArchiveEntry> entries(2);
    const char* names[] = {"dir/one.txt", "two"};
    const char* data[] = {"first entry", "second"};
    // Running position in the file; it gives each local header's offset and then the directory's
    // start.
    uint32_t offset = 0;
    for (int i = 0; i < 2; ++i) {
        ArchiveEntry& e = entries[static_cast<std::size_t>(i)];
        e.set_stored_name(names[i]);
        e.name_length = static_cast<uint16_t>(e.stored_name().size());
        e.version_made_by = 23;
        e.version_needed = 10;
        e.dos_time = 0x5A8C6000;
        e.crc = test::crc_of(data[i]);
        e.compressed_size = e.uncompressed_size = static_cast<uint32_t>(std::strlen(data[i]));
        e.header_offset = offset;
        if (i == 1) {
            const Bytes extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
            e.set_extra_fields(extra, extra);
            e.local_extra_length = e.central_extra_length = 9;
            e.extra_shared = true;
            e.set_comment("c");
            e.comment_length = 1;
        }
        ASSERT_EQ(write_local_header(e, f), E_OK);
        std::fputs(data[i], f);
        // The first entry takes 30 + 11 name + 0 extra + 11 data = 52 bytes.
        offset += 30 + e.name_length + e.local_extra_length + e.compressed_size;
    }
    uint32_t central_start = offset;
    for (const ArchiveEntry& e : entries) {
        ASSERT_EQ(write_central_header(e, f), E_OK);
        // The central headers take 46 + 11 = 57 and 46 + 3 + 9 + 1 = 59 bytes, so the directory is
        // 116 bytes long.
        offset += 46 + e.name_length + e.central_extra_length + e.comment_length;
    }
    ASSERT_EQ(write_end_record(2, offset - central_start, central_start, "arc", f), E_OK);
    std::fclose(f);

    archive_state.name = path;
    ASSERT_EQ(read_archive(), E_OK);
    ASSERT_EQ(entry_count(), 2u);
    auto it = archive_state.entry_list.begin();
    EXPECT_EQ(it->stored_name(), "dir/one.txt");
    EXPECT_EQ(it->compressed_size, 11u);
    ++it;
    EXPECT_EQ(it->stored_name(), "two");
    // 41 (header + 11-byte name) + 11 data bytes = 52, the position the first loop recorded.
    EXPECT_EQ(it->header_offset, 41u + 11);
    // The reader sets this because the local and central extras it read back are equal.
    EXPECT_TRUE(it->extra_shared);
    EXPECT_EQ(it->comment(), "c");
    EXPECT_EQ(archive_state.archive_comment, "arc");
    EXPECT_EQ(archive_state.central_offset, central_start);
}

}  // namespace
}  // namespace kuv
