// The record writers (exact bytes, short writes) and copy_entry (what it
// copies, the offsets it keeps, the -FF and -FFF header rewrite, an old
// archive that ends early).
// kuv-test: small
#include <gtest/gtest.h>

#include <cstring>

#include "archive/reader.h"
#include "archive/record_layout.h"
#include "archive/writer.h"
#include "support/archive_bytes.h"

namespace kuv {
namespace {

using test::Bytes;

// An unnamed temporary stream holding `bytes`, positioned at the start.
std::FILE* stream_with(const Bytes& bytes) {
    // The stream is left open; each caller closes it when done.
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Rewound so that reading starts at the first byte of `bytes`.
    std::rewind(f);
    return f;
}

Bytes contents(std::FILE* f) {
    std::string s = test::stream_text(f);
    return Bytes(s.begin(), s.end());
}

// Each test gets a fresh temporary `out`, which TearDown closes. The copy tests go through the
// copy_entry wrapper, which passes output_offset as the running write position and
// settings.fix_mode as the repair mode.
class Writer : public ::testing::Test {
  protected:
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
    // copy_entry advances output_offset by the bytes it writes; the tests set it first to match
    // what the destination already holds.
    int copy_entry(ArchiveEntry& e, std::FILE* in, std::FILE* out) {
        return kuv::copy_entry(e, in, out, output_offset, settings.fix_mode);
    }
    std::FILE* out = nullptr;
};

// Each field holds a distinct value, so each one can be found at its own offset in the written
// bytes. Fields are little-endian: the crc 0xCAFEBABE appears as BE BA FE CA.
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
    e.stored_name = "0123456789";
    e.name_length = 10;
    e.local_extra = {0x55, 0x54, 0x05, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    e.central_extra = e.local_extra;
    e.extra_shared = true;
    // The same nine bytes serve as local and central extra, and both lengths say so.
    e.local_extra_length = e.central_extra_length = 9;
    e.comment = "hi";
    e.comment_length = 2;
    e.disk_start = 0;
    e.internal_attributes = 1;
    e.external_attributes = 0x81A40020;
    e.header_offset = 0x0A0B0C0D;
    return e;
}

TEST_F(Writer, LocalHeaderBytes) {
    ArchiveEntry e = sample_entry();
    // The local header carries local_flags (6), where the central one carries flags (2).
    ASSERT_EQ(write_local_header(e, out), E_OK);
    Bytes b = contents(out);
    const Bytes expected = {0x50, 0x4B, 0x03, 0x04, 20,   0,    0x06, 0,    8,    0,
                            0x01, 0x60, 0x8C, 0x5A, 0xBE, 0xBA, 0xFE, 0xCA, 0x04, 0x03,
                            0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 10,   0,    9,    0,
                            '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',
                            0x55, 0x54, 0x05, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // 49 = 30 fixed bytes + 10 of name + 9 of extra; no comment follows in the local header.
    EXPECT_EQ(b.size(), 49u);
    EXPECT_EQ(b, expected);
}

TEST_F(Writer, CentralHeaderBytes) {
    ArchiveEntry e = sample_entry();
    ASSERT_EQ(write_central_header(e, out), E_OK);
    Bytes b = contents(out);
    // 67 = 46 fixed bytes + 10 name + 9 extra + 2 comment.
    ASSERT_EQ(b.size(), 46u + 10 + 9 + 2);
    // version_made_by 0x0317 leads as 17 03. After the sizes come the name, extra and comment
    // lengths (10, 9, 2), disk start 0, internal attributes 1, external attributes 0x81A40020 and
    // the header offset 0x0A0B0C0D.
    const Bytes fixed = {0x50, 0x4B, 0x01, 0x02, 0x17, 0x03, 20,   0,    0x02, 0,    8,    0,
                         0x01, 0x60, 0x8C, 0x5A, 0xBE, 0xBA, 0xFE, 0xCA, 0x04, 0x03, 0x02, 0x01,
                         0x08, 0x07, 0x06, 0x05, 10,   0,    9,    0,    2,    0,    0,    0,
                         1,    0,    0x20, 0x00, 0xA4, 0x81, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 46), fixed);
    EXPECT_EQ(std::string(b.begin() + 46, b.begin() + 56), "0123456789");
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 65), e.central_extra);
    EXPECT_EQ(std::string(b.begin() + 65, b.end()), "hi");
}

TEST_F(Writer, DescriptorBytes) {
    ArchiveEntry e = sample_entry();
    ASSERT_EQ(write_data_descriptor(e, out), E_OK);
    // Signature, crc, compressed size and uncompressed size: 16 bytes.
    const Bytes expected = {0x50, 0x4B, 0x07, 0x08, 0xBE, 0xBA, 0xFE, 0xCA,
                            0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
    EXPECT_EQ(contents(out), expected);
}

TEST_F(Writer, EndRecordBytes) {
    // Both disk numbers are 0 and the count 3 appears twice. The central size 0x100 becomes 00 01
    // 00 00, the offset 0x2000 becomes 00 20 00 00, and a 0 comment length ends the 22 bytes.
    ASSERT_EQ(write_end_record(3, 0x100, 0x2000, "", out), E_OK);
    Bytes b = contents(out);
    const Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0,    0, 3, 0, 3,
                            0,    0,    1,    0,    0, 0, 0x20, 0, 0, 0, 0};
    EXPECT_EQ(b, expected);

    // An archive without entries still gets the full 22-byte record, here with a central offset of
    // 1234 and a zero comment length.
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
    // 22 fixed bytes plus the 4-byte comment, whose length sits at offset 20.
    ASSERT_EQ(b.size(), 26u);
    EXPECT_EQ(get16(&b[20]), 4u);
    EXPECT_EQ(std::string(b.begin() + 22, b.end()), "note");
}

TEST_F(Writer, ShortWritesAreTempFileFailures) {
    // Every write to /dev/full fails.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the failure shows on the write call itself and not at a later flush.
    std::setvbuf(full, nullptr, _IONBF, 0);
    ArchiveEntry e = sample_entry();
    // Each of the three writers reports a failed write as E_TEMP_FILE.
    EXPECT_EQ(write_local_header(e, full), E_TEMP_FILE);
    EXPECT_EQ(write_central_header(e, full), E_TEMP_FILE);
    EXPECT_EQ(write_end_record(0, 0, 0, "comment", full), E_TEMP_FILE);
    std::fclose(full);
}

// The old archive of the copy tests: 100 bytes of stub, then an entry with
// a 5-byte name and 200 data bytes (and a descriptor), then a tail.
struct OldArchive {
    // The whole old archive file.
    Bytes bytes;
    // The entry as the central directory describes it; its header_offset points at byte 100.
    ArchiveEntry entry;
};

// For a 5-byte name the layout is: bytes 0 to 99 stub, 100 to 134 the local header (30 + 5), 135
// to 334 the data, then 16 descriptor bytes when asked for, then 50 tail bytes that no copy should
// reach.
OldArchive old_archive(bool descriptor, std::string name = "a.txt") {
    OldArchive a;
    a.bytes.assign(100, 'S');
    ArchiveEntry& e = a.entry;
    e.version_needed = 10;
    // With this flag the copy takes the 16 descriptor bytes too: 251 bytes instead of 235.
    e.local_flags = e.flags = descriptor ? FLAG_DATA_DESCRIPTOR : 0;
    e.compressed_size = e.uncompressed_size = 200;
    e.crc = 0x11223344;
    e.stored_name = name;
    e.name_length = static_cast<uint16_t>(name.size());
    e.header_offset = 100;
    std::FILE* tmp = std::tmpfile();
    // abort rather than a gtest assertion, because ASSERT_ macros can be used only in functions
    // that return void.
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
    // The tail lies beyond the entry; the copy test checks that it is not copied.
    a.bytes.insert(a.bytes.end(), 50, 'T');
    return a;
}

TEST_F(Writer, CopyMovesHeaderDataAndDescriptor) {
    for (bool descriptor : {false, true}) {
        SCOPED_TRACE(descriptor ? "descriptor" : "no descriptor");
        OldArchive a = old_archive(descriptor);
        std::FILE* in = stream_with(a.bytes);
        std::FILE* dest = std::tmpfile();
        // Three bytes already in the destination, matching output_offset 3, so the copied header
        // starts at 3 and header_offset is set to 3.
        std::fputs("XYZ", dest);
        output_offset = 3;
        ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
        // 235 = 30 + 5 name + 200 data; the descriptor adds 16, making 251.
        std::size_t moved = descriptor ? 251 : 235;
        EXPECT_EQ(output_offset, 3 + moved);
        EXPECT_EQ(a.entry.header_offset, 3u);
        Bytes b = contents(dest);
        ASSERT_EQ(b.size(), 3 + moved);
        // Without a fix mode the old bytes are copied as they stand, old header (version 99)
        // included.
        EXPECT_EQ(Bytes(b.begin() + 3, b.end()),
                  Bytes(a.bytes.begin() + 100, a.bytes.begin() + 100 + static_cast<long>(moved)));
        std::fclose(in);
        std::fclose(dest);
    }
}

TEST_F(Writer, CopyWithFullRepairRewritesTheHeader) {
    // fix_mode 2 writes a new local header from the entry in place of the old one.
    settings.fix_mode = 2;
    OldArchive a = old_archive(false);
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
    // Same 235 bytes, starting at offset 0 in an empty destination.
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

TEST_F(Writer, TripleRepairCutsTheNameAtItsFirstNul) {
    settings.fix_mode = 3;
    // The explicit length keeps all five bytes, with a NUL at index 3.
    OldArchive a = old_archive(false, std::string("abc\0e", 5));
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    ASSERT_EQ(copy_entry(a.entry, in, dest), E_OK);
    // The entry itself is changed, so the central header written below carries the short name too.
    EXPECT_EQ(a.entry.name_length, 3u);
    Bytes b = contents(dest);
    // 33 = 30 fixed bytes + the 3-byte name.
    ASSERT_EQ(b.size(), 33u + 200);
    EXPECT_EQ(get16(&b[local_field::NAME_LENGTH]), 3u);
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 33), "abc");
    // Data still come from behind the old five-byte name.
    EXPECT_EQ(Bytes(b.begin() + 33, b.end()), Bytes(a.bytes.begin() + 135, a.bytes.begin() + 335));
    // Two bytes fewer than the 235 of the full five-byte name.
    EXPECT_EQ(output_offset, 233u);

    std::FILE* central = std::tmpfile();
    ASSERT_EQ(write_central_header(a.entry, central), E_OK);
    Bytes c = contents(central);
    EXPECT_EQ(get16(&c[central_field::NAME_LENGTH]), 3u);
    // 46 + 3: this entry has no extra or comment.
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
        // 285 bytes: 100 stub, 35 header and 150 of the 200 data bytes.
        a.bytes.resize(100 + 35 + 150);  // the archive ends inside the data
        std::FILE* in = stream_with(a.bytes);
        std::FILE* dest = std::tmpfile();
        output_offset = 0;
        // The plain copy and the rewrite both report E_UNEXPECTED_END.
        EXPECT_EQ(copy_entry(a.entry, in, dest), E_UNEXPECTED_END);
        std::fclose(in);
        std::fclose(dest);
    }
}

TEST_F(Writer, CopyBeyondFourGibibytesIsRefused) {
    OldArchive a = old_archive(false);
    std::FILE* in = stream_with(a.bytes);
    std::FILE* dest = std::tmpfile();
    // Adding this entry's 235 bytes would take the position past UINT32_MAX, the largest value a
    // 4-byte offset field holds.
    output_offset = UINT32_MAX - 100;
    EXPECT_EQ(copy_entry(a.entry, in, dest), E_TOO_BIG);
    // Refused before anything is written: the destination stays empty.
    EXPECT_EQ(contents(dest).size(), 0u);
    std::fclose(in);
    std::fclose(dest);
}

// Headers written by the writers read back through the reader unchanged.
TEST_F(Writer, WrittenArchiveReadsBack) {
    test::TempDir dir;
    std::string path = dir.file("round.kuv");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<ArchiveEntry> entries(2);
    const char* names[] = {"dir/one.txt", "two"};
    const char* data[] = {"first entry", "second"};
    // Tracks where each record starts, giving each header_offset and then the central directory's
    // size and start.
    uint32_t offset = 0;
    for (int i = 0; i < 2; ++i) {
        ArchiveEntry& e = entries[static_cast<std::size_t>(i)];
        e.stored_name = names[i];
        e.name_length = static_cast<uint16_t>(e.stored_name.size());
        e.version_made_by = 23;
        e.version_needed = 10;
        e.dos_time = 0x5A8C6000;
        e.crc = test::crc_of(data[i]);
        e.compressed_size = e.uncompressed_size = static_cast<uint32_t>(std::strlen(data[i]));
        e.header_offset = offset;
        if (i == 1) {
            // Only the second entry has an extra field and a comment, so the reader is checked on
            // an entry with both and on one without.
            e.local_extra = e.central_extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
            e.local_extra_length = e.central_extra_length = 9;
            e.extra_shared = true;
            e.comment = "c";
            e.comment_length = 1;
        }
        ASSERT_EQ(write_local_header(e, f), E_OK);
        std::fputs(data[i], f);
        // A local record is 30 fixed bytes + name + extra + data; for the first entry that is 30 +
        // 11 + 0 + 11 = 52.
        offset += 30 + e.name_length + e.local_extra_length + e.compressed_size;
    }
    uint32_t central_start = offset;
    for (const ArchiveEntry& e : entries) {
        ASSERT_EQ(write_central_header(e, f), E_OK);
        // Each central header is 46 fixed bytes + name + extra + comment.
        offset += 46 + e.name_length + e.central_extra_length + e.comment_length;
    }
    // The central size is the bytes written since central_start.
    ASSERT_EQ(write_end_record(2, offset - central_start, central_start, "arc", f), E_OK);
    std::fclose(f);

    archive_state.name = path;
    ASSERT_EQ(read_archive(), E_OK);
    ASSERT_EQ(entry_count(), 2u);
    auto it = archive_state.entry_list.begin();
    EXPECT_EQ(it->stored_name, "dir/one.txt");
    EXPECT_EQ(it->compressed_size, 11u);
    ++it;
    EXPECT_EQ(it->stored_name, "two");
    // 52 = 41 (30 fixed + the 11-byte name) + 11 data bytes, where the second local header starts.
    EXPECT_EQ(it->header_offset, 41u + 11);
    EXPECT_TRUE(it->extra_shared);
    EXPECT_EQ(it->comment, "c");
    EXPECT_EQ(archive_state.archive_comment, "arc");
    EXPECT_EQ(archive_state.central_offset, central_start);
}

}  // namespace
}  // namespace kuv
