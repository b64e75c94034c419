// The found-file list: add_found_file, the filters, the duplicate check and the
// name-line reader.
#include "select/found_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <climits>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/lookup.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "fs/names.h"
#include "select/changed.h"
#include "support/capture.h"
#include "support/selection_objects.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

// A fresh run's selection objects and a scratch directory for each test.
class FoundFiles : public testing::Test, protected test::SelectionObjects {
  protected:
    // Appends an entry whose disk name equals its stored name and marks that name as taken from
    // the archive. Call index_entries after adding entries and before any lookup.
    ArchiveEntry& add_entry(const std::string& stored) {
        ArchiveEntry& e = archive_state.entry_list.emplace_back();
        e.set_stored_name(stored);
        e.set_disk_name(stored);
        e.disk_name_from_archive = true;
        return e;
    }
    // An ASSERT inside a void helper returns only from the helper, so a failed index does not end
    // the calling test.
    void index_entries() { ASSERT_EQ(build_sorted_entries(archive_state), E_OK); }

    // Writes content under the scratch directory, creating parent directories, and returns the
    // full path.
    std::string make_file(const std::string& name, const std::string& content = "x") {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }

    std::vector<std::string> found_disk_names() {
        std::vector<std::string> names;
        for (const FoundFile& f : found_list) names.emplace_back(f.disk_name());
        return names;
    }

    // Replaces the pattern list and recounts include_count as the number of patterns not of kind
    // 'x'. For example, {x *.o, i *.c} gives a count of 1.
    void set_patterns(std::vector<std::pair<char, std::optional<std::string>>> list) {
        settings.pattern_list.clear();
        settings.include_count = 0;
        for (auto& [select, name] : list) {
            settings.pattern_list.push_back(Pattern{name, select});
            if (select != 'x') ++settings.include_count;
        }
    }

    test::TempDir scratch_;
    fs::path dir_ = scratch_.path();
};

// A pattern list, a name, and whether name_passes_filters should let that name through.
struct FilterCase {
    std::vector<std::pair<char, std::optional<std::string>>> patterns;
    const char* name;
    bool expected;
};

class FilterTable : public FoundFiles, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTable, Decides) {
    const FilterCase& c = GetParam();
    set_patterns(c.patterns);
    EXPECT_EQ(name_passes_filters(c.name), c.expected) << c.name;
}

using P = std::vector<std::pair<char, std::optional<std::string>>>;

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    testing::Values(
        FilterCase{P{}, "anything", true},
        // Exclusion wins whatever its position; includes must match.
        FilterCase{P{{'x', "*.o"}, {'i', "*.c"}}, "a.o", false},
        FilterCase{P{{'x', "*.o"}, {'i', "*.c"}}, "a.c", true},
        FilterCase{P{{'x', "*.o"}, {'i', "*.c"}}, "a.h", false},
        FilterCase{P{{'i', "a.*"}, {'x', "*.o"}}, "a.o", false},
        FilterCase{P{{'x', "*.o"}}, "a.h", true}, FilterCase{P{{'x', "*.o"}}, "d/a.o", false},
        // 'R' patterns see as many trailing components as they have.
        FilterCase{P{{'R', "sub/*.c"}}, "a/b/sub/x.c", true},
        FilterCase{P{{'R', "sub/*.c"}}, "a/b/other/x.c", false},
        FilterCase{P{{'R', "x*"}}, "dir/xa", true}, FilterCase{P{{'i', "x*"}}, "dir/xa", false},
        FilterCase{P{{'R', "*.c"}}, "sub/", false},
        FilterCase{P{{'R', "a/b/c/*.c"}}, "b/c/x.c", false},
        // Unset and empty patterns are ignored.
        FilterCase{P{{'x', std::nullopt}, {'x', ""}}, "a.c", true},
        // Patterns match case-sensitively.
        FilterCase{P{{'i', "*.C"}}, "a.c", false}, FilterCase{P{{'i', "*.C"}}, "a.C", true},
        FilterCase{P{{'x', "makefile"}}, "Makefile", true},
        FilterCase{P{{'R', "META-INF/*"}}, "x/META-INF/MANIFEST.MF", true},
        FilterCase{P{{'R', "meta-inf/*"}}, "x/META-INF/MANIFEST.MF", false},
        // Dot-files are ordinary names.
        FilterCase{P{{'x', ".git/*"}}, ".git/HEAD", false},
        FilterCase{P{{'i', "*"}}, ".profile", true}));

TEST_F(FoundFiles, NewFileGetsThreeNames) {
    // The disk name is kept as given, while the stored and display names lose the leading "./" and
    // keep their case.
    ASSERT_EQ(add_found_file("./Src/Main.C", 0), E_OK);
    ASSERT_EQ(found_list.size(), 1u);
    const FoundFile& f = found_list.front();
    EXPECT_EQ(f.disk_name(), "./Src/Main.C");
    EXPECT_EQ(f.stored_name(), "Src/Main.C");
    EXPECT_EQ(f.display_name(), "Src/Main.C");
    EXPECT_EQ(f.dos_only, 0);
    EXPECT_FALSE(f.is_volume_label);
}

TEST_F(FoundFiles, NamesThatConvertToNothingAreDropped) {
    // Without -r too: "kuv a ./" must not be an internal error.
    for (const char* name : {"./", "/", "././", "//"}) {
        EXPECT_EQ(add_found_file(name, 1), E_OK) << name;
    }
    // With store_paths off, a directory name has nothing left once its path goes, so it is dropped
    // without error too.
    settings.store_paths = 0;
    EXPECT_EQ(add_found_file("dir/", 1), E_OK);
    // None of the five calls added anything.
    EXPECT_TRUE(found_list.empty());
}

TEST_F(FoundFiles, FilteredNamesAreDroppedSilently) {
    set_patterns({{'i', "*.c"}});
    ASSERT_EQ(add_found_file("a.h", 0), E_OK);
    ASSERT_EQ(add_found_file("a.c", 0), E_OK);
    EXPECT_EQ(found_disk_names(), std::vector<std::string>{"a.c"});
    // Even with verbose on, a name left out by the filters produces no message.
    settings.verbose = 1;
    ASSERT_EQ(add_found_file("b.h", 0), E_OK);
    EXPECT_EQ(messages(), "");
}

TEST_F(FoundFiles, JunkedPathsStillFilterOnTheFullPath) {
    settings.store_paths = 0;
    // The filter sees x/A.c even though the stored name becomes A.c, so y/b.c is left out.
    set_patterns({{'i', "x/*"}});
    ASSERT_EQ(add_found_file("x/A.c", 0), E_OK);
    ASSERT_EQ(add_found_file("y/b.c", 0), E_OK);
    ASSERT_EQ(found_list.size(), 1u);
    EXPECT_EQ(found_list.front().stored_name(), "A.c");
    EXPECT_EQ(found_list.front().display_name(), "A.c");
}

TEST_F(FoundFiles, DosNamesFilterOnTheLongName) {
    settings.dos_names = 1;
    set_patterns({{'i', "*.text"}});
    // The long name passes *.text before being shortened to LONG.NAM, which would fail the
    // pattern.
    ASSERT_EQ(add_found_file("Long.Name.text", 0), E_OK);
    ASSERT_EQ(found_list.size(), 1u);
    EXPECT_EQ(found_list.front().stored_name(), "LONG.NAM");
    EXPECT_EQ(settings.dos_names, 1);  // restored after the filter name
    EXPECT_EQ(settings.store_paths, 1);
}

TEST_F(FoundFiles, ExistingEntryIsSelectedOnlyInItsOwnCase) {
    ArchiveEntry& readme = add_entry("readme");
    ArchiveEntry& upper = add_entry("Makefile");
    index_entries();
    // README and makefile differ from the entries only in case, so they become new found files and
    // both entries stay copy.
    ASSERT_EQ(add_found_file("README", 0), E_OK);
    ASSERT_EQ(add_found_file("makefile", 0), E_OK);
    EXPECT_EQ(found_disk_names(), (std::vector<std::string>{"README", "makefile"}));
    EXPECT_EQ(readme.selection, EntrySelection::copy);
    EXPECT_EQ(upper.selection, EntrySelection::copy);
    // "./readme" converts to the stored name readme, so that entry is selected. It takes the given
    // disk name and no longer counts as from the archive.
    ASSERT_EQ(add_found_file("./readme", 0), E_OK);
    ASSERT_EQ(add_found_file("Makefile", 0), E_OK);
    EXPECT_EQ(readme.selection, EntrySelection::act_on);
    EXPECT_EQ(readme.disk_name(), "./readme");
    EXPECT_FALSE(readme.disk_name_from_archive);
    EXPECT_EQ(upper.selection, EntrySelection::act_on);
    EXPECT_EQ(found_list.size(), 2u);
}

TEST_F(FoundFiles, ExcludedEntryStaysAndVerboseSaysSo) {
    ArchiveEntry& obj = add_entry("a.o");
    index_entries();
    set_patterns({{'x', "*.o"}});
    settings.verbose = 1;
    // An excluded name leaves its entry untouched and adds no found file; verbose output names it.
    ASSERT_EQ(add_found_file("a.o", 0), E_OK);
    EXPECT_EQ(obj.selection, EntrySelection::copy);
    EXPECT_EQ(obj.disk_name(), "a.o");
    EXPECT_TRUE(obj.disk_name_from_archive);
    EXPECT_TRUE(found_list.empty());
    EXPECT_EQ(messages(), "excluding a.o\n");
}

TEST_F(FoundFiles, ArchiveItselfIsNeverAdded) {
    // twin has the same contents but is a different file, so it is the only one added. The link
    // resolves to the archive and is skipped like the archive itself.
    const std::string archive = make_file("arch.kuv", "archive bytes");
    const std::string twin = make_file("twin.kuv", "archive bytes");
    const std::string link = (dir_ / "link.kuv").string();
    fs::create_symlink(archive, link);
    archive_state.name = archive;
    settings.verbose = 1;
    ASSERT_EQ(add_found_file(archive, 0), E_OK);
    ASSERT_EQ(add_found_file(link, 0), E_OK);
    ASSERT_EQ(add_found_file(twin, 0), E_OK);
    EXPECT_EQ(found_disk_names(), std::vector<std::string>{twin});
    // One skip message each, for the archive and for the link.
    EXPECT_EQ(messages(), "file matches kuv file -- skipping\nfile matches kuv file -- skipping\n");
}

TEST_F(FoundFiles, ArchiveItselfNeverReplacesAnEntry) {
    const std::string archive = make_file("arch.kuv");
    // The stored name is derived with the run's own name rules, so the archive's path would select
    // this entry if it were not refused.
    ArchiveEntry& entry = add_entry(disk_to_archive_name(archive, 0, settings.name_rules()));
    index_entries();
    archive_state.name = archive;
    ASSERT_EQ(add_found_file(archive, 0), E_OK);
    EXPECT_EQ(entry.selection, EntrySelection::copy);
    EXPECT_TRUE(found_list.empty());
}

TEST_F(FoundFiles, ArchiveOnStandardOutputIsRecognisedWhenAFile) {
    const std::string out = make_file("out.kuv", "");
    const std::string other = make_file("other", "");
    // "-" sends the archive to standard output. When that output is a regular file, each found
    // name is compared with it.
    archive_state.name = "-";
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    int fd = open(out.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // stdout was flushed before the redirect, so no buffered output lands in out.kuv.
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    close(fd);
    int r1 = add_found_file(out, 0);
    int r2 = add_found_file(other, 0);
    std::fflush(stdout);
    // Restored before the expectations, so that their failure output reaches the real standard
    // output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(r1, E_OK);
    EXPECT_EQ(r2, E_OK);
    EXPECT_EQ(found_disk_names(), std::vector<std::string>{other});
}

TEST_F(FoundFiles, ArchiveOnTerminalOrPipeIsNoFile) {
    // Standard output of the test is not the file: nothing is skipped.
    const std::string out = make_file("out.kuv", "");
    archive_state.name = "-";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    // With standard output a pipe, no file on disk is the archive, so out.kuv is added.
    dup2(fds[1], STDOUT_FILENO);
    int r = add_found_file(out, 0);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r, E_OK);
    EXPECT_EQ(found_disk_names(), std::vector<std::string>{out});
}

TEST_F(FoundFiles, VolumeLabelKeepsItsFlag) {
    // The third argument marks the name as a volume label.
    ASSERT_EQ(add_found_file("MY_DISK", 0, true), E_OK);
    ASSERT_EQ(found_list.size(), 1u);
    EXPECT_TRUE(found_list.front().is_volume_label);
    EXPECT_EQ(found_list.front().stored_name(), "MY_DISK");
}

TEST_F(FoundFiles, FoundCountPassesTheClassicEntryLimit) {
    testing::internal::CaptureStderr();
    // Adds 70000 distinct names. No warning may appear, and the last one keeps its place at the
    // end.
    for (int i = 0; i < 70000; ++i) ASSERT_EQ(add_found_file("f" + std::to_string(i), 0), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found_list.size(), 70000u);
    EXPECT_EQ(found_list.back().disk_name(), "f69999");
}

TEST_F(FoundFiles, RepeatedDiskNamesCollapseInOrder) {
    for (const char* name : {"b.c", "a.c", "b.c", "c.c", "a.c", "b.c"}) {
        ASSERT_EQ(add_found_file(name, 0), E_OK);
    }
    testing::internal::CaptureStderr();
    // Identical disk names are not collisions. Later copies are removed and the first occurrence
    // of each keeps its place, so b,a,b,c,a,b becomes b,a,c.
    EXPECT_EQ(check_duplicates(), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found_disk_names(), (std::vector<std::string>{"b.c", "a.c", "c.c"}));
}

// first and second are the two disk names in the order the warnings give them; stored is the
// stored name they share.
struct CollisionCase {
    int store_paths;
    std::vector<std::string> names;
    std::string first;
    std::string second;
    std::string stored;
};

class Collisions : public FoundFiles, public testing::WithParamInterface<CollisionCase> {};

TEST_P(Collisions, AreRefused) {
    const CollisionCase& c = GetParam();
    settings.store_paths = c.store_paths;
    for (const std::string& name : c.names) ASSERT_EQ(add_found_file(name, 0), E_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_duplicates(), E_BAD_ARGS);
    // Three warning lines name both disk names and the stored name they share.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tkuv warning:   first full name: " + c.first +
                  "\n\tkuv warning:  second full name: " + c.second +
                  "\n\tkuv warning: name in kuv file repeated: " + c.stored + "\n");
}

// Rows show the reporting order: "../dir/a.c" is named first though added second, and "/abs/a.c"
// likewise. With store_paths 0, x/a.c and y/a.c both store as a.c. In the last row the repeated
// a.c collapses and "./a.c" is reported against it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Collisions,
    testing::Values(CollisionCase{1, {"dir/a.c", "../dir/a.c"}, "../dir/a.c", "dir/a.c", "dir/a.c"},
                    CollisionCase{1, {"abs/a.c", "/abs/a.c"}, "/abs/a.c", "abs/a.c", "abs/a.c"},
                    CollisionCase{0, {"x/a.c", "z.c", "y/a.c"}, "x/a.c", "y/a.c", "a.c"},
                    CollisionCase{1, {"./a.c", "a.c", "a.c"}, "./a.c", "a.c", "a.c"}));

TEST_F(FoundFiles, CaseTwinsAreTwoFiles) {
    for (const char* name : {"a.txt", "A.txt", "dir/Makefile", "dir/makefile"}) {
        ASSERT_EQ(add_found_file(name, 0), E_OK);
    }
    testing::internal::CaptureStderr();
    // Names that differ only in case store differently, so there is no collision.
    EXPECT_EQ(check_duplicates(), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found_list.size(), 4u);
}

TEST_F(FoundFiles, QuietDuplicateCheckStillRefuses) {
    settings.quiet = 1;
    ASSERT_EQ(add_found_file("./a", 0), E_OK);
    ASSERT_EQ(add_found_file("a", 0), E_OK);
    testing::internal::CaptureStderr();
    // quiet suppresses the warnings, but the result is still E_BAD_ARGS.
    EXPECT_EQ(check_duplicates(), E_BAD_ARGS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FoundFiles, FreeFoundFileReturnsTheNext) {
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(add_found_file(name, 0), E_OK);
    // Freeing b returns an iterator to c, and freeing c, the last, returns end().
    auto next = free_found_file(std::next(found_list.begin()));
    ASSERT_NE(next, found_list.end());
    EXPECT_EQ(next->disk_name(), "c");
    EXPECT_EQ(free_found_file(next), found_list.end());
    EXPECT_EQ(found_disk_names(), std::vector<std::string>{"a"});
}

class NameLines : public testing::Test {
  protected:
    // Returns a temporary stream rewound to the start of text. The caller must close it, as
    // read_all does.
    std::FILE* stream_with(const std::string& text) {
        std::FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        return f;
    }
    // Reads until read_name_line gives nullopt, then closes the stream.
    std::vector<std::string> read_all(std::FILE* f) {
        std::vector<std::string> names;
        while (auto name = read_name_line(f)) names.push_back(*name);
        std::fclose(f);
        return names;
    }
};

TEST_F(NameLines, SkipsEmptyLinesAndLineEnds) {
    // Empty and CR-only lines give nothing, and a CR before the newline is dropped. Inner blanks
    // and a trailing tab stay, and a last line without a newline is still read.
    auto names = read_all(stream_with("\na.c\n\n\r\n b c\t\r\nlast"));
    EXPECT_EQ(names, (std::vector<std::string>{"a.c", " b c\t", "last"}));
    EXPECT_TRUE(read_all(stream_with("")).empty());
    EXPECT_TRUE(read_all(stream_with("\r\n\r\n")).empty());
}

TEST_F(NameLines, OverLongLineIsSkippedAndTheRestRead) {
    // PATH_MAX - 1 bytes is the longest name kept. PATH_MAX bytes is too long, both mid-stream and
    // as the unterminated last line.
    const std::string longest(PATH_MAX - 1, 'n');
    const std::string too_long(PATH_MAX, 't');
    testing::internal::CaptureStderr();
    auto names =
        read_all(stream_with("first\n" + too_long + "\n" + longest + "\nlast\n" + too_long));
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, (std::vector<std::string>{"first", longest, "last"}));
    // The warning shows the first 64 bytes of the line and then "...", once for each over-long
    // line.
    const std::string expected =
        "\tkuv warning: name too long, skipped: " + std::string(64, 't') + "...\n";
    EXPECT_EQ(warnings, expected + expected);
}

TEST_F(NameLines, LineWithANulByteIsSkipped) {
    using namespace std::string_literals;
    testing::internal::CaptureStderr();
    // The s suffix keeps the embedded NUL bytes in the string. Each line holding one is skipped
    // and shown with ? in place of the NUL.
    auto names = read_all(stream_with("a\0b\nc.txt\n\0\n"s));
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(warnings,
              "\tkuv warning: name holds a NUL byte, skipped: a?b\n"
              "\tkuv warning: name holds a NUL byte, skipped: ?\n");
}

// The change test of -u and -f: to the second on the entry's best time, and
// a different size within the entry's 2-second slot counts as a change.
TEST(CompareWithFile, TimesToTheSecondAndSizesWithinTheSlot) {
    constexpr int64_t T = 1600000000;  // even: the slot is T-1 .. T
    constexpr DosDateTime D = 0x51234567;
    // order is compare_with_file's result. 0 means no change. -1 means the file is newer, or
    // differs in size within the entry's slot. 1 means the file is older otherwise.
    struct Case {
        const char* what;
        bool entry_has_unix_time;
        bool directory;
        bool tz_known;
        bool sizes_comparable;
        int64_t file_time;
        DosDateTime file_dos;
        uint64_t file_size;
        int order;
    };
    // T-1 lies in the slot T-1..T: there the same size gives 1 but another size gives -1, while
    // T-2 in the older slot gives 1 whatever the size. Directories and rows whose sizes are not
    // comparable ignore size. Rows without a Unix time, or with the zone unknown, compare the
    // MS-DOS times.
    const Case cases[] = {
        {"same second, same size", true, false, true, true, T, D, 10, 0},
        {"same second, other size", true, false, true, true, T, D, 11, -1},
        {"one second newer", true, false, true, true, T + 1, D + 1, 10, -1},
        {"one second older, same slot, same size", true, false, true, true, T - 1, D, 10, 1},
        {"one second older, same slot, other size", true, false, true, true, T - 1, D, 9, -1},
        {"older slot, other size", true, false, true, true, T - 2, D - 1, 9, 1},
        {"much newer", true, false, true, true, T + 3600, D + 100, 10, -1},
        {"directory of another size", true, true, true, true, T, D, 4096, 0},
        {"line ends translated", true, false, true, false, T, D, 11, 0},
        {"MS-DOS time only, same, other size", false, false, true, true, T + 7, D, 11, -1},
        {"MS-DOS time only, same, same size", false, false, true, true, T + 7, D, 10, 0},
        {"MS-DOS time only, older file", false, false, true, true, T + 7, D - 1, 11, 1},
        {"zone unknown: MS-DOS time", true, false, false, true, T + 1, D, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveEntry entry;
        // A directory entry has a trailing slash and size 0, and its file side has an unknown
        // size, so size never decides.
        entry.set_stored_name(c.directory ? "d/" : "f");
        entry.dos_time = D;
        entry.uncompressed_size = c.directory ? 0 : 10;
        // Only rows with a Unix time get the time extra field; the others carry only D to compare.
        if (c.entry_has_unix_time) {
            ASSERT_EQ(add_time_extra_field(entry, FileTimes{0, T, 0}, true), E_OK);
        }
        FileFacts file;
        file.dos_time = c.file_dos;
        file.times.modification = c.file_time;
        file.size = c.directory ? FileSize{FileSize::Kind::unknown, 0}
                                : FileSize::regular_file(c.file_size);
        EXPECT_EQ(compare_with_file(entry, file, c.tz_known, c.sizes_comparable), c.order);
    }
}

// An entry whose time needed the NTFS field is compared on that time.
TEST(CompareWithFile, NtfsTimeOfAnEntryCounts) {
    constexpr int64_t FAR = 7263205567;  // 2200-03-04 05:06:07
    ArchiveEntry entry;
    entry.set_stored_name("f");
    entry.dos_time = 0xFF9FBF7D;  // clamped to 2107
    entry.uncompressed_size = 3;
    ASSERT_EQ(add_time_extra_field(entry, FileTimes{0, FAR, 0}, true, true), E_OK);
    FileFacts file;
    file.dos_time = 0xFF9FBF7D;
    file.size = FileSize::regular_file(3);
    // The MS-DOS times on both sides are equal, yet equal seconds give 0, one second later gives
    // -1, and 100 seconds earlier gives 1.
    for (const auto& [time, order] :
         std::vector<std::pair<int64_t, int>>{{FAR, 0}, {FAR + 1, -1}, {FAR - 100, 1}}) {
        file.times.modification = time;
        EXPECT_EQ(compare_with_file(entry, file, true, true), order) << time;
    }
}

}  // namespace
}  // namespace kuv
