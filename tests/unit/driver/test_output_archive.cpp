// The archive being written: what stands at the archive's name after the
// output is discarded (a fatal error), and after it is closed and put in
// place.
#include "driver/output_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "archive/entry.h"
#include "common/run_settings.h"
#include "fs/archive_lock.h"
#include "support/capture.h"

namespace kuv {
namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

void write_to(OutputArchive& out, const std::string& bytes) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out.stream()), bytes.size());
    out.advance(bytes.size());
}

struct DiscardCase {
    const char* what;
    const char* old_bytes;    // nullptr: no file at the archive's name
    uint64_t preamble;        // the old archive's bytes before its entries
    uint64_t central_offset;  // where its central directory begins
    bool append;
    uint64_t offset_after_open;
};

void PrintTo(const DiscardCase& c, std::ostream* os) {
    *os << c.what;
}

class OutputArchiveDiscard : public ::testing::TestWithParam<DiscardCase> {};

// After a fatal error nothing of the new archive stays behind: no temporary
// file, and the archive as it was, even when the bytes written reached the
// file and ran past its old end.
TEST_P(OutputArchiveDiscard, LeavesTheArchiveAsItWas) {
    const DiscardCase& c = GetParam();
    test::TempDir dir;
    const std::string name = dir.file("a.kuv");
    if (c.old_bytes != nullptr) dir.file("a.kuv", c.old_bytes);
    ArchiveState archive;
    archive.preamble_length = c.preamble;
    archive.central_offset = c.central_offset;
    RunSettings settings;

    OutputArchive out;
    out.aim(name, settings);
    out.open(name, archive, settings, c.append, c.old_bytes != nullptr);
    if (!c.append && c.preamble != 0) out.copy_preamble(name, c.preamble);
    EXPECT_EQ(out.offset(), c.offset_after_open) << c.what;
    EXPECT_EQ(out.is_archive_itself(), c.append) << c.what;
    write_to(out, std::string(100, 'N'));
    ASSERT_EQ(std::fflush(out.stream()), 0);
    out.discard();

    if (c.old_bytes == nullptr) {
        EXPECT_TRUE(names_in(dir.path()).empty()) << c.what;
    } else {
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.kuv"}) << c.what;
        EXPECT_EQ(contents(name), c.old_bytes) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputArchiveDiscard,
    ::testing::Values(DiscardCase{"a new archive", nullptr, 0, 0, false, 0},
                      DiscardCase{"an archive rewritten", "SFX!entriesCENTRALEND", 4, 11, false, 4},
                      DiscardCase{"an archive appended to", "SFX!entriesCENTRALEND", 4, 11, true,
                                  11},
                      DiscardCase{"appended to at its start", "CENTRALEND", 0, 0, true, 0}));

// Closed and put in place, the new archive stands at the archive's name with
// the old one's permission bits, and the identity given is that file's.
TEST(OutputArchive, PutInPlaceReplacesTheOldArchive) {
    test::TempDir dir;
    const std::string name = dir.file("a.kuv", "OLD ARCHIVE");
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    RunSettings settings;

    OutputArchive out;
    out.aim(name, settings);
    out.open(name, ArchiveState{}, settings, false, true);
    EXPECT_NE(out.name(), name) << "written under a temporary name";
    write_to(out, "NEW");
    EXPECT_EQ(out.offset(), 3u);
    EXPECT_FALSE(out.close(false).has_value()) << "only an append gives its identity here";
    std::optional<FileId> placed = out.put_in_place(name, false);

    EXPECT_EQ(contents(name), "NEW");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.kuv"});
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(placed->device, static_cast<uint64_t>(st.st_dev));
}

// Appended to in place, the archive is its own output: closing gives its
// identity, putting in place moves nothing, and what was written stays.
TEST(OutputArchive, AppendWritesTheArchiveItself) {
    test::TempDir dir;
    const std::string name = dir.file("a.kuv", "entriesCENTRALEND");
    ArchiveState archive;
    archive.central_offset = 7;
    RunSettings settings;

    OutputArchive out;
    out.aim(name, settings);
    out.open(name, archive, settings, true, true);
    EXPECT_EQ(out.name(), name);
    write_to(out, "more");
    out.cut_at_end();
    std::optional<FileId> synced = out.close(true);
    EXPECT_FALSE(out.put_in_place(name, true).has_value());

    EXPECT_EQ(contents(name), "entriesmore");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    ASSERT_TRUE(synced.has_value());
    EXPECT_EQ(synced->inode, static_cast<uint64_t>(st.st_ino));
}

}  // namespace
}  // namespace kuv
