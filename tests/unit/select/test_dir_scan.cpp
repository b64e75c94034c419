// The directory scan on temporary trees: wildcards in any component, the
// recursive walk, the attribute masks, loops, unreadable directories, names
// that select archive entries, and the volume label.
#include "select/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/entry.h"
#include "archive/lookup.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"
#include "fs/file_times.h"
#include "platform/dir_listing.h"
#include "platform/volume_label.h"
#include "select/found_files.h"
#include "support/capture.h"
#include "support/other_user.h"
#include "support/selection_objects.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// A fresh tree as the current directory, and a fresh run's selection
// objects, for each test.
class DirScan : public testing::Test, protected test::SelectionObjects {
  protected:
    // Gives the scratch root mode 0755 so that a test which switches to another user can still
    // list and enter it. The members declared below are constructed before SetUp runs, so the tree
    // already exists here and is the current directory.
    void SetUp() override {
        // Open to all, as a directory made the usual way: some tests scan it
        // as another user.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    // Runs while the members still exist, so scratch_ is there to repair. Every step takes an
    // error_code rather than throwing, so one failure does not stop the rest of the repair.
    void TearDown() override {
        // What a test made unreadable becomes readable again, so that the
        // scratch directory can go.
        std::error_code ignored;
        // The root comes first: if it lacked owner permissions, the recursive walk below could not
        // open it at all.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        // The iterator reaches each directory entry before it opens that directory on the next
        // increment. Adding owner permissions at that entry therefore lets the walk go on into a
        // directory a test had locked. skip_permission_denied passes over anything still
        // unreadable instead of ending the walk.
        for (auto& p : fs::recursive_directory_iterator(
                 root_, fs::directory_options::skip_permission_denied, ignored)) {
            // Links are passed over because fs::permissions follows a link and would change its
            // target. Some targets lie outside the tree or above it, such as those made in
            // LinkBackUpTheTreeIsNotFollowed.
            if (p.is_directory(ignored) && !p.is_symlink(ignored)) {
                fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        // Clears the provider that a volume-label test installed, so that it does not carry into
        // the next test.
        set_volume_label_provider(nullptr);
    }

    // Names are relative to the current directory, which in_root_ makes the scratch tree. Missing
    // parents are created first, then a file holding four bytes.
    static void touch(const std::string& name) {
        fs::path p(name);
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream(p) << "data";
    }
    static void mkdirs(const std::string& name) { fs::create_directories(name); }

    // Returns the disk names in found_list's own order, so tests can check the order the scan
    // produced. Wrap the result in sorted() where only the set of names matters.
    Names found_names() {
        Names names;
        for (const FoundFile& f : found_list) names.emplace_back(f.disk_name());
        return names;
    }
    // Uses plain std::string order, byte by byte, so uppercase names come first: {"a.c", "XA.C"}
    // becomes {"XA.C", "a.c"}.
    static Names sorted(Names names) {
        std::sort(names.begin(), names.end());
        return names;
    }
    // Members initialise top-down, which is why scratch_ comes first: root_ and in_root_ both read
    // scratch_.path(). Destruction runs in reverse, so in_root_ leaves the tree before scratch_
    // removes it.
    test::TempDir scratch_;
    fs::path root_ = scratch_.path();
    test::CurrentDirectory in_root_{scratch_.path()};
};

TEST_F(DirScan, WildcardsInDirectoryComponents) {
    touch("src/a/xa.h");
    touch("src/a/y.h");
    touch("src/b/XB.H");
    touch("src/y");
    mkdirs("src/c");
    // src/c is an empty directory and src/y is a file, so the * component must skip both without
    // an error.
    EXPECT_EQ(expand_wildcard(std::string("src/*/x*.h")), E_OK);
    // Names match case-sensitively: XB.H is no x*.h.
    EXPECT_EQ(sorted(found_names()), (Names{"src/a/xa.h"}));
    // found_list accumulates across calls, so it is cleared before each new expansion is checked
    // on its own.
    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("src/*/[xX]*.[hH]")), E_OK);
    EXPECT_EQ(sorted(found_names()), (Names{"src/a/xa.h", "src/b/XB.H"}));
}

TEST_F(DirScan, WildcardInAMiddleComponentWithPlainRest) {
    touch("xa/sub/y.c");
    touch("xb/other/y.c");
    touch("za/sub/y.c");
    // Only the first component is a wildcard. xa and xb both match x*, but only xa holds sub/y.c;
    // za fails the prefix.
    EXPECT_EQ(expand_wildcard(std::string("x*/sub/y.c")), E_OK);
    EXPECT_EQ(found_names(), Names{"xa/sub/y.c"});
}

// One row of the table: the pattern, what expand_wildcard returns for it, and the sorted disk
// names it should add.
struct FilePatternCase {
    const char* pattern;
    int expected_result;
    Names expected;
};

class FilePatterns : public DirScan, public testing::WithParamInterface<FilePatternCase> {};

TEST_P(FilePatterns, MatchTheCurrentDirectory) {
    // The same four files and one directory serve every row. The directory sub shows that a
    // matched directory is listed with a trailing slash.
    for (const char* name : {"README", "a.c", "XA.C", "b.h"}) touch(name);
    mkdirs("sub");
    const FilePatternCase& c = GetParam();
    EXPECT_EQ(expand_wildcard(std::string(c.pattern)), c.expected_result) << c.pattern;
    EXPECT_EQ(sorted(found_names()), c.expected) << c.pattern;
}

// As the rows show, "*.*" takes names both with and without a dot, while "*." takes only names
// without one. Case counts, so x*.c and readme find nothing. A pattern whose directory part is
// missing, is a file, or is "a:b" gives E_NOT_MATCHED.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePatterns,
    testing::Values(FilePatternCase{"*.*", E_OK, {"README", "XA.C", "a.c", "b.h", "sub/"}},
                    FilePatternCase{"*.", E_OK, {"README", "sub/"}},
                    FilePatternCase{"x*.c", E_NOT_MATCHED, {}},
                    FilePatternCase{"X*.C", E_OK, {"XA.C"}}, FilePatternCase{"*.c", E_OK, {"a.c"}},
                    FilePatternCase{"readme", E_NOT_MATCHED, {}},
                    FilePatternCase{"?.[ch]", E_OK, {"a.c", "b.h"}},
                    FilePatternCase{"*.zzz", E_NOT_MATCHED, {}},
                    FilePatternCase{"nodir/*.c", E_NOT_MATCHED, {}},
                    FilePatternCase{"a.c/*.c", E_NOT_MATCHED, {}},
                    FilePatternCase{"a:b:*.c", E_NOT_MATCHED, {}},
                    FilePatternCase{"missing.c", E_NOT_MATCHED, {}}));

TEST_F(DirScan, PlainExistingNamesKeepTheirColons) {
    touch("a:b");
    touch("c:d:e");
    // Each call appends to found_list, so both names end up there in call order.
    EXPECT_EQ(expand_wildcard(std::string("a:b")), E_OK);
    EXPECT_EQ(expand_wildcard(std::string("c:d:e")), E_OK);
    EXPECT_EQ(found_names(), (Names{"a:b", "c:d:e"}));
}

TEST_F(DirScan, ColonsAndBackslashesAreOrdinaryNameCharacters) {
    touch("c:x.c");
    touch("c:y.h");
    touch("back\\slash.c");
    // d: is made as a directory to show that a component with a colon is walked like any other.
    mkdirs("d:");
    touch("d:/in.c");
    EXPECT_EQ(expand_wildcard(std::string("c:*.c")), E_OK);
    EXPECT_EQ(found_names(), Names{"c:x.c"});
    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("d:/*.c")), E_OK);
    EXPECT_EQ(found_names(), Names{"d:/in.c"});
    // The stored name keeps the "d:" component as it is; nothing strips it as a prefix.
    ASSERT_EQ(found_list.front().stored_name(), "d:/in.c");
    // In a pattern the backslash escapes: a doubled one stands for itself.
    found_list.clear();
    // In C++ source this literal is the pattern back\\*.c. Its doubled backslash matches the
    // single backslash in the file name.
    EXPECT_EQ(expand_wildcard(std::string("back\\\\*.c")), E_OK);
    ASSERT_EQ(found_names(), Names{"back\\slash.c"});
    EXPECT_EQ(found_list.front().stored_name(), "back\\slash.c");
    found_list.clear();
    // A lone backslash escapes the next character: "k\s" is "ks".
    EXPECT_EQ(expand_wildcard(std::string("*k\\slash.c")), E_NOT_MATCHED);
}

TEST_F(DirScan, ExistingNamesWithWildcardCharactersAreTakenAsTheyAre) {
    touch("a[1].txt");
    touch("a1.txt");
    touch("q?");
    touch("qx");
    // The exact name exists, so it is taken as it is. As a bracket pattern, [1] would instead have
    // matched a1.txt.
    EXPECT_EQ(expand_wildcard(std::string("a[1].txt")), E_OK);
    // Read as a pattern, q? would also match qx, yet only q? itself is added.
    EXPECT_EQ(expand_wildcard(std::string("q?")), E_OK);
    EXPECT_EQ(found_names(), (Names{"a[1].txt", "q?"}));
    // A pattern that names no file still expands.
    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("a[0-9].txt")), E_OK);
    EXPECT_EQ(found_names(), Names{"a1.txt"});
}

TEST_F(DirScan, DirectoryWithoutRecursionIsOneEntry) {
    touch("dir/a.c");
    EXPECT_EQ(expand_wildcard(std::string("dir")), E_OK);
    EXPECT_EQ(found_names(), Names{"dir/"});
    // "." and "/." name nothing to store without -r, and that is no error.
    EXPECT_EQ(add_named_file(std::string("./"), 0), E_OK);
    EXPECT_EQ(add_named_file(std::string("."), 0), E_OK);
    EXPECT_EQ(add_named_file(std::string("/."), 0), E_OK);
    EXPECT_EQ(found_names(), Names{"dir/"});
}

// Every name's directory comes before it, and each directory's contents
// follow it without interruption (depth first).
void expect_depth_first(const Names& names) {
    // Checks each name against its parent directory entry, which carries a trailing slash. The
    // parent must appear earlier in the list, and every name between the two must lie under it.
    // Example: in {"dir/", "dir/sub/", "dir/sub/b.c", "dir/z.c"}, dir/z.c has parent dir/ at 0,
    // and positions 1 and 2 both start with dir/.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        // A directory's own trailing slash is dropped first, so that "dir/sub/" looks up its
        // parent "dir/" rather than itself.
        if (!name.empty() && name.back() == '/') name.pop_back();
        auto slash = name.rfind('/');
        // Top-level names have no parent to check.
        if (slash == std::string::npos) continue;
        std::string parent = name.substr(0, slash + 1);
        auto at = std::find(names.begin(), names.end(), parent);
        ASSERT_NE(at, names.end()) << "no entry for " << parent;
        std::size_t start = static_cast<std::size_t>(at - names.begin());
        ASSERT_LT(start, i) << parent << " after " << names[i];
        for (std::size_t k = start + 1; k < i; ++k) {
            // rfind(parent, 0) returns 0 only when names[k] starts with parent.
            EXPECT_EQ(names[k].rfind(parent, 0), 0u)
                << names[k] << " interrupts the contents of " << parent;
        }
    }
}

TEST_F(DirScan, RecursionPutsDirectoriesFirstAndGoesDepthFirst) {
    for (const char* name :
         {"dir/a.c", "dir/sub/b.c", "dir/sub/deep/c.c", "dir/z.c", "dir/other/d.c"}) {
        touch(name);
    }
    // An empty directory still appears as an entry of its own.
    mkdirs("dir/empty");
    settings.recurse = Recurse::directories;
    EXPECT_EQ(expand_wildcard(std::string("dir")), E_OK);
    Names names = found_names();
    EXPECT_EQ(sorted(names),
              (Names{"dir/", "dir/a.c", "dir/empty/", "dir/other/", "dir/other/d.c", "dir/sub/",
                     "dir/sub/b.c", "dir/sub/deep/", "dir/sub/deep/c.c", "dir/z.c"}));
    // Beyond the sorted set, the walk's own order must begin with the named directory and keep
    // each directory's contents together.
    EXPECT_EQ(names.front(), "dir/");
    expect_depth_first(names);
}

TEST_F(DirScan, RecursionOptions) {
    touch("dir/sub/b.c");
    touch("top.c");
    settings.recurse = Recurse::patterns;
    // no_dir_entries leaves out the directory entries themselves, so only the file below dir/ is
    // found.
    settings.no_dir_entries = 1;
    EXPECT_EQ(add_named_file(std::string("dir/"), 1), E_OK);
    EXPECT_EQ(found_names(), Names{"dir/sub/b.c"});

    found_list.clear();
    settings.no_dir_entries = 0;
    // With no_dir_entries off, directory entries come back. The named "." adds no entry of its
    // own, while its contents are walked.
    EXPECT_EQ(add_named_file(std::string("."), 0), E_OK);
    EXPECT_EQ(sorted(found_names()), (Names{"dir/", "dir/sub/", "dir/sub/b.c", "top.c"}));

    found_list.clear();
    // With store_paths off, no directory entry is added. The disk name keeps the "./" prefix
    // exactly as the argument gave it.
    settings.store_paths = 0;
    EXPECT_EQ(add_named_file(std::string("./dir"), 0), E_OK);
    EXPECT_EQ(found_names(), Names{"./dir/sub/b.c"});
}

TEST_F(DirScan, FileNamedDashIsNotStandardInput) {
    touch("-");
    settings.recurse = Recurse::directories;
    EXPECT_EQ(add_named_file(std::string("."), 0), E_OK);
    // The walk reaches the file as "./-" and keeps that as its disk name, while the stored name
    // drops the "./".
    ASSERT_EQ(found_names(), Names{"./-"});
    EXPECT_EQ(found_list.front().stored_name(), "-");
    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("?")), E_OK);
    EXPECT_EQ(found_names(), Names{"./-"});
    found_list.clear();
    // The wildcard ? above also produced "./-", but naming "-" directly gives the disk name "-".
    EXPECT_EQ(expand_wildcard(std::string("-")), E_OK);
    EXPECT_EQ(found_names(), Names{"-"});
}

TEST_F(DirScan, DotFilesAreOrdinaryFiles) {
    touch(".hidden");
    touch(".git/HEAD");
    touch("plain.c");
    settings.recurse = Recurse::directories;
    EXPECT_EQ(add_named_file(std::string("."), 0), E_OK);
    EXPECT_EQ(sorted(found_names()), (Names{".git/", ".git/HEAD", ".hidden", "plain.c"}));

    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("*")), E_OK);
    EXPECT_EQ(sorted(found_names()), (Names{".git/", ".git/HEAD", ".hidden", "plain.c"}));

    found_list.clear();
    // ".*" matches .git and .hidden, and recursion, still on from above, adds .git/HEAD. plain.c
    // is left out.
    EXPECT_EQ(expand_wildcard(std::string(".*")), E_OK);
    EXPECT_EQ(sorted(found_names()), (Names{".git/", ".git/HEAD", ".hidden"}));
}

// A FIFO, a device or a link to one is never added, with or without -S and
// however it is reached; each is named in a warning, and only a name the
// user gave makes the run fail.
TEST_F(DirScan, SpecialFilesAreLeftOutAndNamed) {
    touch("dir/plain.c");
    ASSERT_EQ(mkfifo("dir/pipe", 0600), 0);
    // This link stands for a device that is reached through a link.
    fs::create_symlink("/dev/zero", "dir/zero");
    struct Case {
        const char* argument;
        Recurse recurse;
        int hidden_system;
        Names found;
        const char* warned;
        bool failed;
    };
    // The FIFO and the walk are each tried with hidden_system both off and on. failed is true only
    // in rows whose argument itself names a special file.
    const Case cases[] = {
        {"dir/pipe", Recurse::none, 0, {}, "dir/pipe", true},
        {"dir/pipe", Recurse::none, 1, {}, "dir/pipe", true},
        {"dir/zero", Recurse::none, 0, {}, "dir/zero", true},
        {"dir/p*", Recurse::none, 0, {"dir/plain.c"}, "dir/pipe", false},
        {"dir", Recurse::directories, 0, {"dir/", "dir/plain.c"}, "dir/pipe", false},
        {"dir", Recurse::directories, 1, {"dir/", "dir/plain.c"}, "dir/zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        found_list.clear();
        // Reset for each row so that the check below sees only that row's result.
        selection.open_failed = false;
        settings.recurse = c.recurse;
        settings.hidden_system = c.hidden_system;
        // Each CaptureStderr must be ended by GetCapturedStderr before the next capture starts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(expand_wildcard(std::string(c.argument)), E_OK);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found_names(), c.found);
        EXPECT_NE(warnings.find(std::string("not a regular file, left out: ") + c.warned),
                  std::string::npos)
            << warnings;
        EXPECT_EQ(selection.open_failed, c.failed);
    }
}

// A listing gives names in byte order, whatever order they were made in, so
// that the same tree gives the same archive.
TEST_F(DirScan, NamesComeInByteOrder) {
    // The names are made out of order. One of them holds bytes above 0x7F, which sort after every
    // ASCII byte.
    const Names made = {"zeta", "b/2", "B", "a.c", "b/1", "\xc3\xa9t\xc3\xa9", "A", "_x", "a"};
    for (const std::string& name : made) touch(name);
    settings.recurse = Recurse::directories;
    EXPECT_EQ(add_named_file(std::string("."), 0), E_OK);
    // Byte order puts uppercase letters before '_', '_' before lowercase, and the name with high
    // bytes last.
    EXPECT_EQ(found_names(),
              (Names{"A", "B", "_x", "a", "a.c", "b/", "b/1", "b/2", "zeta", "\xc3\xa9t\xc3\xa9"}));
    found_list.clear();
    settings.recurse = Recurse::none;
    // Only the one-character names match ?, and they come in the same byte order.
    EXPECT_EQ(expand_wildcard(std::string("?")), E_OK);
    EXPECT_EQ(found_names(), (Names{"A", "B", "a", "b/"}));
}

// -r follows links; a link that leads nowhere or round in a loop is named.
// With -y every link is added as itself and never walked.
TEST_F(DirScan, LinksFollowedOrKept) {
    touch("dir/real/a.c");
    // The relative target is resolved from dir, so alias points at dir/real.
    fs::create_directory_symlink("real", "dir/alias");
    fs::create_symlink("real/a.c", "dir/file_link");
    fs::create_symlink("nowhere", "dir/dangling");
    // loop1 and loop2 point at each other, so resolving either never ends.
    fs::create_symlink("loop2", "dir/loop1");
    fs::create_symlink("loop1", "dir/loop2");
    settings.recurse = Recurse::directories;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_named_file(std::string("dir"), 0), E_OK);
    // The warnings come in byte order of the names. None of them fails the run, as open_failed
    // stays false below.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tkuv warning: dangling symbolic link, left out: dir/dangling\n"
              "\tkuv warning: symbolic link loop, left out: dir/loop1\n"
              "\tkuv warning: symbolic link loop, left out: dir/loop2\n");
    // alias is walked as a directory in its own right, so a.c appears under both dir/alias/ and
    // dir/real/.
    EXPECT_EQ(found_names(), (Names{"dir/", "dir/alias/", "dir/alias/a.c", "dir/file_link",
                                    "dir/real/", "dir/real/a.c"}));
    EXPECT_FALSE(selection.open_failed);

    found_list.clear();
    // store_links adds every link as itself, with no trailing slash and no warnings.
    settings.store_links = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_named_file(std::string("dir"), 0), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found_names(), (Names{"dir/", "dir/alias", "dir/dangling", "dir/file_link",
                                    "dir/loop1", "dir/loop2", "dir/real/", "dir/real/a.c"}));

    // Named, a link to a directory is the link itself, and so is a dangling one.
    found_list.clear();
    EXPECT_EQ(expand_wildcard(std::string("dir/alias")), E_OK);
    EXPECT_EQ(expand_wildcard(std::string("dir/dangling")), E_OK);
    EXPECT_EQ(found_names(), (Names{"dir/alias", "dir/dangling"}));
}

TEST_F(DirScan, ListingMasks) {
    touch(".h");
    touch("f");
    mkdirs("d");
    ASSERT_EQ(mkfifo("p", 0600), 0);
    // Lists the current directory, passed as "", with the given mask and returns the names sorted.
    // It also checks that both opening and listing end without an error.
    auto list = [](unsigned mask) {
        DirListing listing;
        EXPECT_EQ(listing.open("", mask), 0);
        Names names;
        DirEntry entry;
        while (listing.next(entry)) names.push_back(entry.name);
        EXPECT_EQ(listing.error(), 0);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Mask 0 gives regular files only, dot-files included. SCAN_MASK adds the directory, and
    // SCAN_MASK_SYSTEM adds the FIFO as well.
    EXPECT_EQ(list(0), (Names{".h", "f"}));
    EXPECT_EQ(list(SCAN_MASK), (Names{".h", "d", "f"}));
    EXPECT_EQ(list(SCAN_MASK_SYSTEM), (Names{".h", "d", "f", "p"}));
    DirListing missing;
    // open returns the errno value itself, and error() keeps it afterwards.
    EXPECT_EQ(missing.open("no/such", SCAN_MASK), ENOENT);
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(DirScan, LinkBackUpTheTreeIsNotFollowed) {
    touch("dir/sub/a.c");
    // up points at dir, an ancestor of its own directory, and abs reaches dir by an absolute path.
    // Following either one would walk dir again.
    fs::create_directory_symlink("..", "dir/sub/up");
    fs::create_directory_symlink(root_ / "dir", "dir/sub/abs");
    settings.recurse = Recurse::directories;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_named_file(std::string("dir"), 0), E_OK);
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sorted(found_names()), (Names{"dir/", "dir/sub/", "dir/sub/a.c"}));
    // The warning text is split into lines and compared as a set, so the order of the two warnings
    // does not matter.
    std::set<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = warnings.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.insert(warnings.substr(start, end - start));
    }
    EXPECT_EQ(lines, (std::set<std::string>{
                         "\tkuv warning: directory loop, not entered again: dir/sub/up",
                         "\tkuv warning: directory loop, not entered again: dir/sub/abs"}));
    // A loop is warned about but does not make the run fail.
    EXPECT_FALSE(selection.open_failed);
}

TEST_F(DirScan, LinkToASiblingIsWalked) {
    touch("dir/real/a.c");
    // real sits beside alias rather than above it, so no loop is seen and the same tree is walked
    // under two names.
    fs::create_directory_symlink("real", "dir/alias");
    settings.recurse = Recurse::directories;
    EXPECT_EQ(add_named_file(std::string("dir"), 0), E_OK);
    EXPECT_EQ(sorted(found_names()),
              (Names{"dir/", "dir/alias/", "dir/alias/a.c", "dir/real/", "dir/real/a.c"}));
}

// Root reads every directory, so the scan runs as another user.
TEST_F(DirScan, UnreadableDirectoryIsReported) {
    touch("dir/locked/secret.c");
    touch("dir/open.c");
    // Mode none, so the other user can neither list nor enter dir/locked.
    fs::permissions("dir/locked", fs::perms::none);
    auto join = [](const Names& names) {
        std::string text;
        for (const std::string& n : names) text += n + ";";
        return text;
    };
    // The callback's returned string is all that comes back, so every observation is folded into
    // text and compared afterwards.
    std::string seen = test::run_as_another_user([&] {
        settings.recurse = Recurse::directories;
        testing::internal::CaptureStderr();
        int result = add_named_file(std::string("dir"), 0);
        std::string text = "result " + std::to_string(result) + "\n" +
                           testing::internal::GetCapturedStderr() + "open_failed " +
                           std::to_string(selection.open_failed) + "\n" +
                           join(sorted(found_names())) + "\n";
        // A wildcard below it is reported too.
        selection.open_failed = false;
        found_list.clear();
        testing::internal::CaptureStderr();
        result = expand_wildcard(std::string("dir/locked/*.c"));
        return text + "result " + std::to_string(result) + "\n" +
               testing::internal::GetCapturedStderr() + "open_failed " +
               std::to_string(selection.open_failed) + "\n" + join(found_names()) + "\n";
    });
    // The walk still returns E_OK and adds the locked directory as an entry, but it sets
    // open_failed. The wildcard below the locked directory matches nothing and names that
    // directory with a trailing slash.
    EXPECT_EQ(seen, "result " + std::to_string(E_OK) +
                        "\n"
                        "\tkuv warning: could not read directory: dir/locked\n"
                        "open_failed 1\n"
                        "dir/;dir/locked/;dir/open.c;\n"
                        "result " +
                        std::to_string(E_NOT_MATCHED) +
                        "\n"
                        "\tkuv warning: could not read directory: dir/locked/\n"
                        "open_failed 1\n"
                        "\n");
}

class EntryPatterns : public DirScan {
  protected:
    // Three archive entries are indexed by build_sorted_entries so that add_named_file can look
    // names up in them. The current directory holds none of these files, so the names select
    // entries only.
    void SetUp() override {
        DirScan::SetUp();
        for (const char* name : {"a.c", "b.h", "sub/a.c"}) {
            ArchiveEntry& e = archive_state.entry_list.emplace_back();
            e.set_stored_name(name);
        }
        ASSERT_EQ(build_sorted_entries(archive_state), E_OK);
    }
    // Returns the stored names of entries marked act_on, in entry_list order.
    Names selected() {
        Names names;
        for (const ArchiveEntry& e : archive_state.entry_list) {
            if (e.selection == EntrySelection::act_on) names.emplace_back(e.stored_name());
        }
        return names;
    }
};

TEST_F(EntryPatterns, MissingNamesSelectEntries) {
    settings.verbose = 1;
    // No file on disk matches *.c, so the pattern is matched against stored names and selects both
    // .c entries. Nothing goes into found_list.
    EXPECT_EQ(add_named_file(std::string("*.c"), 1), E_OK);
    EXPECT_EQ(selected(), (Names{"a.c", "sub/a.c"}));
    EXPECT_EQ(messages(), "kuv diagnostic: including a.c\nkuv diagnostic: including sub/a.c\n");
    EXPECT_TRUE(found_list.empty());
}

TEST_F(EntryPatterns, ExactAndConvertedPatternsMatchCaseSensitively) {
    // A.C is neither a file on disk nor, in that case, a stored name.
    EXPECT_EQ(add_named_file(std::string("A.C"), 1), E_NOT_MATCHED);
    EXPECT_EQ(add_named_file(std::string("./SUB/A.C"), 0), E_NOT_MATCHED);
    EXPECT_EQ(add_named_file(std::string("*.C"), 1), E_NOT_MATCHED);
    EXPECT_EQ(selected(), Names{});
    // Converted: the leading "./" and "../" go, as for stored names.
    EXPECT_EQ(add_named_file(std::string("../sub/*.c"), 0), E_OK);
    EXPECT_EQ(selected(), Names{"sub/a.c"});
    // As given: the pattern must match the stored name itself.
    EXPECT_EQ(add_named_file(std::string("./a.c"), 1), E_NOT_MATCHED);
}

TEST_F(EntryPatterns, PatternsDecideAndOverwriteSelection) {
    settings.pattern_list.push_back(Pattern{std::string("sub/*"), 'x'});
    settings.verbose = 1;
    // sub/a.c starts out as act_on, to show an 'x' pattern turning a selection back off.
    archive_state.entry_list.back().selection = EntrySelection::act_on;
    EXPECT_EQ(add_named_file(std::string("*a.c"), 1), E_OK);
    EXPECT_EQ(selected(), Names{"a.c"});
    EXPECT_EQ(messages(), "kuv diagnostic: including a.c\nkuv diagnostic: excluding sub/a.c\n");
}

TEST_F(EntryPatterns, ExistingFileIsFoundThroughTheLookup) {
    // Both case forms exist on disk as two separate files.
    touch("b.h");
    touch("B.H");
    // b.h is both a file and an entry, so the entry is selected and takes the disk name instead of
    // a new found file being made. a.c, first in entry_list, stays copy.
    EXPECT_EQ(add_named_file(std::string("b.h"), 1), E_OK);
    EXPECT_EQ(selected(), Names{"b.h"});
    EXPECT_EQ(archive_state.entry_list.begin()->selection, EntrySelection::copy);
    EXPECT_EQ(std::next(archive_state.entry_list.begin())->disk_name(), "b.h");
    EXPECT_TRUE(found_list.empty());
    // Its case twin is another file: a new one, the entry untouched.
    EXPECT_EQ(add_named_file(std::string("B.H"), 1), E_OK);
    EXPECT_EQ(found_names(), Names{"B.H"});
    EXPECT_EQ(std::next(archive_state.entry_list.begin())->disk_name(), "b.h");
}

// The path argument is ignored; the same label and time come back for any path.
std::optional<VolumeLabel> fake_label(const std::string&) {
    return VolumeLabel{"MY DISK.ONE", 1700000000};
}
// A provider that never finds a label.
std::optional<VolumeLabel> no_label(const std::string&) {
    return std::nullopt;
}

TEST_F(DirScan, VolumeLabelIsAddedOnce) {
    set_volume_label_provider(fake_label);
    settings.volume_label = 1;
    touch("a.c");
    EXPECT_EQ(expand_wildcard(std::string("a.c")), E_OK);
    EXPECT_TRUE(selection.label_taken);
    // The label comes first in found_list, ahead of the named file.
    ASSERT_EQ(found_list.size(), 2u);
    const FoundFile& label = found_list.front();
    EXPECT_TRUE(label.is_volume_label);
    EXPECT_EQ(label.disk_name(), "MY DISK.ONE");
    EXPECT_EQ(volume_label_state.name, "MY DISK.ONE");
    // unix_time is derived back from the MS-DOS form, not copied from the provider's value.
    EXPECT_EQ(volume_label_state.time, unix_to_dos_time(1700000000));
    EXPECT_EQ(volume_label_state.unix_time, dos_to_unix_time(volume_label_state.time));
    EXPECT_EQ(volume_label_state.attributes, 0x08u);
    EXPECT_FALSE(found_list.back().is_volume_label);

    // nullopt names no file, and with label_taken already set no second label is added.
    EXPECT_EQ(expand_wildcard(std::nullopt), E_OK);
    EXPECT_EQ(found_list.size(), 2u);
}

TEST_F(DirScan, ANameLikeADriveIsNoDrive) {
    set_volume_label_provider(fake_label);
    settings.volume_label = 1;
    // No file named c: exists, so the name matches nothing, yet the label is still added.
    EXPECT_EQ(expand_wildcard(std::string("c:")), E_NOT_MATCHED);
    ASSERT_EQ(found_list.size(), 1u);
    EXPECT_TRUE(found_list.front().is_volume_label);

    found_list.clear();
    // Once a file named c: exists it is found as an ordinary name, and no label is added with it
    // this time.
    touch("c:");
    EXPECT_EQ(expand_wildcard(std::string("c:")), E_OK);
    EXPECT_EQ(found_names(), Names{"c:"});

    found_list.clear();
    set_volume_label_provider(no_label);
    settings.volume_label = 1;
    // With a provider that finds nothing, the call still returns E_OK and label_taken is still
    // set.
    EXPECT_EQ(expand_wildcard(std::nullopt), E_OK);
    EXPECT_TRUE(found_list.empty());
    EXPECT_TRUE(selection.label_taken);
}

TEST_F(DirScan, LabelLinksThatAreNoDevicesAreIgnored) {
    // This is a regular file under links, not a link to a device, so it names no label. The
    // missing directories give no label either.
    touch("links/MY\\x20DISK");
    EXPECT_FALSE(find_label_link(".", "links"));
    EXPECT_FALSE(find_label_link(".", "no-such-links"));
    EXPECT_FALSE(find_label_link("no-such-dir", "links"));
}

TEST_F(DirScan, LabelLinkToTheHoldingDeviceNamesTheLabel) {
    // A block-device node with the directory's device number stands in for
    // the disk; only root may make one.
    struct stat here;
    ASSERT_EQ(stat(".", &here), 0);
    // mknod fails without the right privilege, so the test is skipped rather than failed.
    if (mknod("disk", S_IFBLK | 0600, here.st_dev) != 0) GTEST_SKIP() << "cannot make device nodes";
    // other carries a different device number, so its link must be passed over.
    ASSERT_EQ(mknod("other", S_IFBLK | 0600, here.st_dev + 1), 0);
    mkdirs("links");
    fs::create_symlink(root_ / "other", "links/OTHER");
    // The link name holds the escapes \x20 and \x2f, and the expected text "MY DISK/A" shows them
    // decoded.
    fs::create_symlink(root_ / "disk", "links/MY\\x20DISK\\x2fA");
    struct stat link;
    // lstat reads the link itself; the label's time must be the link's modification time.
    ASSERT_EQ(lstat("links/MY\\x20DISK\\x2fA", &link), 0);
    std::optional<VolumeLabel> label = find_label_link(".", "links");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text, "MY DISK/A");
    EXPECT_EQ(label->modified, static_cast<int64_t>(link.st_mtime));
    EXPECT_FALSE(find_label_link(".", "no-such-links"));
}

}  // namespace
}  // namespace kuv
