// Temporary files, byte copies, replacing the archive, deletion and the
// removal of moved files.
// kuv-test: small
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "archive/entry.h"
#include "common/build_sizes.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/moved_files.h"
#include "fs/temp_files.h"
#include "support/capture.h"
#include "support/run_objects.h"

namespace kuv {
namespace {

// Reads the whole file as bytes through its stream buffer; a file that can't be opened gives an
// empty string, which no test below treats as real content.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates any earlier content. The ASSERT only returns from this helper, so a failed write is
// reported but the calling test keeps running.
void write_file(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << name;
}

// lstat does not follow a symbolic link, so a link counts as existing even when its target is
// gone.
bool exists(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// stat follows links, so a symbolic link reports its target's inode. A name that can't be examined
// gives 0, which no real file here has.
ino_t inode_of(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The i / 251 term shifts the sequence every 251 bytes, so a copy that is off by a multiple of 256
// bytes does not match by chance. For example, byte 1 is 7 and byte 251 is (1757 + 1) & 0xFF =
// 222.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A scratch directory that is also the current directory, and a fresh run.
class TempFiles : public ::testing::Test, protected test::RunObjects {
  protected:
    // Only files outside the scratch directory are listed here, such as the one made on another
    // file system. Errors from remove are ignored because a passing test has already moved that
    // file away.
    void TearDown() override {
        for (const std::string& extra : extra_cleanup_) std::remove(extra.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Members are initialized in declaration order: the scratch directory exists before dir_
    // copies its path, and dir_ is set before in_dir_ changes into it.
    test::TempDir scratch_;
    std::string dir_ = scratch_.path();
    test::CurrentDirectory in_dir_{dir_};
    std::vector<std::string> extra_cleanup_;
    // Receives the identity from replace() in tests that don't check it.
    FileId placed_;
    // The run's second temporary file, as replace() keeps it.
    std::optional<std::string> second_temp_name_;

    // Reads settings.temp_dir at each call, so a test can change the setting between calls.
    std::FILE* make_temp_file(std::string& name) {
        return kuv::make_temp_file(name, settings.temp_dir);
    }
    int replace(const std::string& destination, const std::string& source, FileId& placed) {
        return kuv::replace(destination, source, placed, second_temp_name_);
    }
    int remove_moved_files() { return kuv::remove_moved_files(run); }
};

TEST_F(TempFiles, MakeTempFileIsNewAndPlacedInTempDir) {
    // The mask is restored before any ASSERT can return early. With 027, a file created with the
    // usual 0666 comes out 0640, the mode checked below.
    mode_t old_mask = umask(027);
    settings.temp_dir = dir_;
    std::string first, second;
    std::FILE* a = make_temp_file(first);
    std::FILE* b = make_temp_file(second);
    umask(old_mask);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        // The directory, a '/', the "ku" prefix and six generated characters.
        ASSERT_EQ(name.size(), dir_.size() + 9) << name;
        EXPECT_EQ(name.substr(0, dir_.size() + 3), dir_ + "/ku") << name;
        // The placeholder characters must have been replaced.
        EXPECT_NE(name.substr(dir_.size() + 1), "kuXXXXXX");
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0640u) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_size, 0);
    }
    ASSERT_GE(std::fputs("content", a), 0);
    ASSERT_EQ(std::fclose(a), 0);
    ASSERT_EQ(std::fclose(b), 0);
    EXPECT_EQ(read_file(first), "content");
}

TEST_F(TempFiles, TempNamePrefixes) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("C:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("sub\\").c_str(), 0755), 0);
    struct Case {
        std::optional<std::string> temp_dir;
        std::string expected_prefix;
    };
    // With no temp_dir the name is relative, "ku" plus six characters, and is created in the
    // current directory, which is the scratch directory. A trailing '/' is not doubled.
    const Case cases[] = {
        {std::nullopt, "ku"},
        {dir_ + "/sub", dir_ + "/sub/ku"},
        {dir_ + "/sub/", dir_ + "/sub/ku"},
        // A colon or a backslash is part of a directory's name like any
        // other character: the file goes inside.
        {dir_ + "/C:", dir_ + "/C:/ku"},
        {dir_ + "/sub\\", dir_ + "/sub\\/ku"},
    };
    for (const Case& c : cases) {
        settings.temp_dir = c.temp_dir;
        std::string name;
        std::FILE* f = make_temp_file(name);
        ASSERT_NE(f, nullptr) << c.expected_prefix;
        std::fclose(f);
        EXPECT_EQ(name.substr(0, c.expected_prefix.size()), c.expected_prefix);
        EXPECT_EQ(name.size(), c.expected_prefix.size() + 6) << name;
        EXPECT_TRUE(exists(name)) << name;
    }
    settings.temp_dir = path("no/such/dir");
    std::string name;
    // errno is cleared first so that a value left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(make_temp_file(name), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempFiles, FcopyCountsAndPositions) {
    // Three full buffers plus 17 bytes, so a full copy refills the buffer several times and ends
    // on a partial block.
    const std::size_t n = 3 * COPY_BUFSIZE + 17;
    const std::string data = pattern_bytes(n);
    struct Case {
        long start;
        int64_t count;  // -1 copies to the end
        std::size_t expected;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 5, 5},
        {0, static_cast<int64_t>(COPY_BUFSIZE), COPY_BUFSIZE},
        {0, static_cast<int64_t>(n), n},
        {0, static_cast<int64_t>(n) + 1000, n},  // a short source is no error
        {10, 20, 20},
        {100, -1, n - 100},
        {0, -1, n},
        {static_cast<long>(n), -1, 0},
    };
    for (const Case& c : cases) {
        std::FILE* in = std::tmpfile();
        std::FILE* out = std::tmpfile();
        ASSERT_TRUE(in && out);
        ASSERT_EQ(std::fwrite(data.data(), 1, n, in), n);
        ASSERT_EQ(std::fseek(in, c.start, SEEK_SET), 0);
        // Preset to a value no case expects, so a call that never sets the count fails.
        uint64_t copied = 12345;
        // A negative count selects the copy-to-end function; every other count goes through
        // fcopy's 32-bit limit.
        int r = c.count < 0 ? fcopy_to_end(in, out, &copied)
                            : fcopy(in, out, static_cast<uint32_t>(c.count), &copied);
        EXPECT_EQ(r, E_OK) << c.start << "+" << c.count;
        EXPECT_EQ(copied, c.expected) << c.start << "+" << c.count;
        // The source is left right after the copied bytes.
        EXPECT_EQ(std::ftell(in), c.start + static_cast<long>(c.expected));
        std::rewind(out);
        // Asks for one byte more than expected, to show that nothing beyond the expected count was
        // written.
        std::string got(c.expected + 1, '\0');
        EXPECT_EQ(std::fread(got.data(), 1, got.size(), out), c.expected);
        got.resize(c.expected);
        EXPECT_EQ(got, data.substr(static_cast<std::size_t>(c.start), c.expected));
        std::fclose(in);
        std::fclose(out);
    }
}

TEST_F(TempFiles, FcopyReadAndWriteErrors) {
    write_file(path("src"), pattern_bytes(100));

    // Writing to a full device: a short write.
    std::FILE* in = std::fopen(path("src").c_str(), "rb");
    // Every write to /dev/full fails. Without buffering, the failure shows inside fcopy_to_end
    // rather than only later at fclose.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_TRUE(in && full);
    std::setvbuf(full, nullptr, _IONBF, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fcopy_to_end(in, full), E_TEMP_FILE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " fcopy: write error\n");
    std::fclose(full);
    std::fclose(in);

    // Reading from a stream opened for writing only: a read error.
    std::FILE* write_only = std::fopen(path("src").c_str(), "ab");
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(write_only && out);
    // Preset so the check shows that a read failure reports zero bytes copied.
    uint64_t copied = 99;
    EXPECT_EQ(fcopy(write_only, out, 50, &copied), E_READ_FAILED);
    EXPECT_EQ(copied, 0u);
    std::fclose(write_only);
    std::fclose(out);
}

TEST_F(TempFiles, ReplaceRenamesOverTheOldArchive) {
    write_file(path("arc.kuv"), "old archive");
    write_file(path("kuNEW123"), "new archive");
    // Comparing inodes afterwards shows that the archive's name now points at the renamed file
    // itself, not at a copy.
    ino_t new_inode = inode_of(path("kuNEW123"));
    // A reader of the old archive keeps seeing it whole: the old file is
    // neither truncated nor rewritten, only its name moves to the new one.
    std::FILE* reader = std::fopen(path("arc.kuv").c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    // replace() takes the destination first and the finished file second.
    EXPECT_EQ(replace(path("arc.kuv"), path("kuNEW123"), placed_), E_OK);
    EXPECT_EQ(read_file(path("arc.kuv")), "new archive");
    EXPECT_EQ(inode_of(path("arc.kuv")), new_inode);
    EXPECT_FALSE(exists(path("kuNEW123")));
    char buffer[32] = {};
    // The reader still sees all 11 old bytes through the file it already had open.
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, reader), 11u);
    EXPECT_EQ(std::string(buffer), "old archive");
    std::fclose(reader);

    // No old archive: the new one simply takes the name.
    write_file(path("kuNEW456"), "fresh");
    EXPECT_EQ(replace(path("first.kuv"), path("kuNEW456"), placed_), E_OK);
    EXPECT_EQ(read_file(path("first.kuv")), "fresh");
    EXPECT_FALSE(exists(path("kuNEW456")));
}

TEST_F(TempFiles, ReplaceGivesAHardLinkedArchiveTheNewFileAndKeepsTheOldOneWhole) {
    // Writing over the shared file would leave every link half written if
    // the run died meanwhile: the name gets the new file by a rename, the
    // other link keeps the old archive, and the run says so.
    write_file(path("arc.kuv"), "old");
    ASSERT_EQ(link(path("arc.kuv").c_str(), path("other.kuv").c_str()), 0);
    ino_t old_inode = inode_of(path("arc.kuv"));
    write_file(path("kuNEW"), "the new content");
    ino_t new_inode = inode_of(path("kuNEW"));
    FileId placed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(replace(path("arc.kuv"), path("kuNEW"), placed), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tkuv warning: other hard links keep the old kuv file: " + path("arc.kuv") + "\n");
    EXPECT_EQ(read_file(path("arc.kuv")), "the new content");
    EXPECT_EQ(read_file(path("other.kuv")), "old");
    EXPECT_EQ(inode_of(path("arc.kuv")), new_inode);
    EXPECT_EQ(inode_of(path("other.kuv")), old_inode);
    // The identity reported is that of the file now at the archive's name.
    EXPECT_EQ(placed.inode, static_cast<uint64_t>(new_inode));
    EXPECT_FALSE(exists(path("kuNEW")));

    // A single link left: no warning.
    write_file(path("kuNEXT"), "next");
    ASSERT_EQ(unlink(path("other.kuv").c_str()), 0);
    testing::internal::CaptureStderr();
    // With its other link gone, the old archive had a link count of one, so replace() prints no
    // warning.
    EXPECT_EQ(replace(path("arc.kuv"), path("kuNEXT"), placed), E_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TempFiles, ReplaceThroughASymbolicLinkUpdatesItsTarget) {
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/arc.kuv"), "old");
    ASSERT_EQ(symlink("real/arc.kuv", path("link.kuv").c_str()), 0);
    // The new file is made beside the link's target. The name checked afterwards is the link,
    // which must still be a link.
    write_file(path("real/kuNEW"), "new");
    EXPECT_EQ(replace(path("link.kuv"), path("real/kuNEW"), placed_), E_OK);
    struct stat st;
    ASSERT_EQ(lstat(path("link.kuv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(path("real/arc.kuv")), "new");
    EXPECT_FALSE(exists(path("real/kuNEW")));
}

TEST_F(TempFiles, ReplaceAcrossFileSystemsCopiesBesideTheArchive) {
    char pattern[] = "/dev/shm/kuv_xdev_XXXXXX";
    // Creates the source on /dev/shm. The test is skipped when that fails or when /dev/shm is on
    // the same device, because then a rename alone would do.
    int fd = mkstemp(pattern);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm";
    close(fd);
    std::string source = pattern;
    // The source lies outside the scratch directory, so TearDown removes it if replace() leaves it
    // behind.
    extra_cleanup_.push_back(source);
    struct stat a, b;
    ASSERT_EQ(stat(source.c_str(), &a), 0);
    ASSERT_EQ(stat(dir_.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

    // More than two buffers, so the copy across devices takes several reads.
    const std::string data = pattern_bytes(2 * COPY_BUFSIZE + 3);
    write_file(source, data);
    // The destination is expected to get the source's 0640 mode after the copy.
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    write_file(path("arc.kuv"), "old archive");
    std::FILE* reader = std::fopen(path("arc.kuv").c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    EXPECT_EQ(replace(path("arc.kuv"), source, placed_), E_OK);
    EXPECT_EQ(read_file(path("arc.kuv")), data);
    EXPECT_FALSE(exists(source));
    struct stat st;
    ASSERT_EQ(stat(path("arc.kuv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The old archive was never truncated: it was replaced by a rename.
    char buffer[32] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, reader), 11u);
    EXPECT_EQ(std::string(buffer), "old archive");
    std::fclose(reader);
    // Nothing else is left in the directory (no second temporary file).
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(TempFiles, ReplaceFailuresLeaveTheNewArchive) {
    write_file(path("kuNEW"), "new");
    // Each failure must leave the new file untouched so that nothing written is lost.
    EXPECT_EQ(replace(path("no/such/dir/arc.kuv"), path("kuNEW"), placed_), E_CREATE_FAILED);
    EXPECT_EQ(read_file(path("kuNEW")), "new");

    ASSERT_EQ(mkdir(path("adir").c_str(), 0755), 0);
    write_file(path("adir/inside"), "x");
    // The destination is a directory that isn't empty, so nothing can be renamed over it.
    EXPECT_EQ(replace(path("adir"), path("kuNEW"), placed_), E_CREATE_FAILED);
    EXPECT_EQ(read_file(path("kuNEW")), "new");

    // A rename that fails leaves the old archive where it was.
    write_file(path("old.kuv"), "old");
    ASSERT_EQ(mkdir(path("kuDIR").c_str(), 0755), 0);
    // This time the source is a directory, and the existing archive must keep its content.
    EXPECT_EQ(replace(path("old.kuv"), path("kuDIR"), placed_), E_CREATE_FAILED);
    EXPECT_EQ(read_file(path("old.kuv")), "old");

    testing::internal::CaptureStderr();
    // A missing source fails with E_TEMP_FILE and a message on stderr, and no file is created at
    // the destination.
    EXPECT_EQ(replace(path("arc.kuv"), path("kuMISSING"), placed_), E_TEMP_FILE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " replace: can't open " + path("kuMISSING") + "\n");
    EXPECT_FALSE(exists(path("arc.kuv")));
}

TEST_F(TempFiles, IsSeekable) {
    // A null stream counts as seekable.
    EXPECT_TRUE(is_seekable(nullptr));

    std::FILE* file = std::fopen(path("plain").c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(is_seekable(file));  // nothing written yet
    ASSERT_GE(std::fputs("abcdef", file), 0);
    EXPECT_TRUE(is_seekable(file));
    // The check moves the position only temporarily; the later "gh" lands after "abcdef".
    EXPECT_EQ(std::ftell(file), 6);  // the stream ends where it started
    std::fputs("gh", file);
    std::fclose(file);
    EXPECT_EQ(read_file(path("plain")), "abcdefgh");

    std::FILE* appending = std::fopen(path("log").c_str(), "ab");
    ASSERT_NE(appending, nullptr);
    std::fputs("xyz", appending);
    // A stream in append mode and the write end of a pipe both count as not seekable.
    EXPECT_FALSE(is_seekable(appending));
    std::fclose(appending);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* pipe_out = fdopen(fds[1], "wb");
    ASSERT_NE(pipe_out, nullptr);
    std::fputs("xyz", pipe_out);
    EXPECT_FALSE(is_seekable(pipe_out));
    std::fclose(pipe_out);
    close(fds[0]);
}

TEST_F(TempFiles, DeleteCutAndRemove) {
    write_file(path("f"), "x");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    write_file(path("full/x"), "x");
    EXPECT_EQ(delete_file(path("f")), 0);
    EXPECT_FALSE(exists(path("f")));
    // Deleting a file that is already gone fails with a nonzero result.
    EXPECT_NE(delete_file(path("f")), 0);
    EXPECT_NE(delete_file(path("d")), 0);  // never a directory
    EXPECT_NE(remove_directory(path("full")), 0);
    EXPECT_TRUE(exists(path("full/x")));
    EXPECT_EQ(remove_directory(path("d")), 0);
    EXPECT_FALSE(exists(path("d")));

    struct Case {
        std::string text;
        char c;
        std::string expected;
    };
    // Cuts at the last occurrence, removing it and everything after. Text without the character,
    // or empty text, becomes empty: "name" cut at '/' gives "".
    const Case cases[] = {
        {"a/b/c.txt", '/', "a/b"}, {"a/", '/', "a"}, {"name", '/', ""}, {"", '/', ""},
        {"x.y.z", '.', "x.y"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        cut_at_last(text, c.c);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// Moved files: the entries of a finished -m run.
class MovedFiles : public TempFiles {
  protected:
    // The integer is cast straight to EntrySelection. The moved-files tests use only 0, 1 and 2,
    // and name_length is set to match the name given.
    ArchiveEntry& add_entry(const std::string& name, int selection, int delete_on_move = 0) {
        ArchiveEntry& e = archive_state.entry_list.emplace_back();
        e.set_stored_name(name);
        e.set_disk_name(name);
        e.name_length = static_cast<uint16_t>(name.size());
        e.selection = static_cast<EntrySelection>(selection);
        e.delete_on_move = static_cast<int16_t>(delete_on_move);
        return e;
    }
    // Names are relative to the current directory, which is the scratch directory. A name ending
    // in '/' becomes a directory, so each parent must come before its children.
    void make_tree(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            if (name.back() == '/') {
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name;
            } else {
                write_file(name, "data");
            }
        }
    }
};

TEST_F(MovedFiles, FilesThenEmptiedDirectoriesDeepestFirst) {
    // The directories a/b and a are removed after the files inside them, although a/ is listed
    // first. k stays because k/keep.c was not selected.
    make_tree({"a/", "a/b/", "a/b/x.c", "a/y.c", "k/", "k/keep.c", "e/"});
    add_entry("a/", 1);  // listed before its subdirectory
    add_entry("a/b/", 1);
    add_entry("a/b/x.c", 1);
    add_entry("a/y.c", 0, 1);  // moved for being in the date window
    add_entry("k/", 1);
    add_entry("e/", 2);  // kept (asked for a comment): never removed
    add_entry("k/keep.c", 0);
    EXPECT_EQ(remove_moved_files(), E_OK);
    EXPECT_FALSE(exists("a/b/x.c"));
    EXPECT_FALSE(exists("a/y.c"));
    EXPECT_FALSE(exists("a/b"));
    EXPECT_FALSE(exists("a"));
    EXPECT_TRUE(exists("k/keep.c"));  // a directory that still holds files stays
    EXPECT_TRUE(exists("e"));
    // After the run, the unselected entry reads copy, and the entry moved only through
    // delete_on_move reads act_on.
    EXPECT_EQ(archive_state.entry_list.back().selection, EntrySelection::copy);
    EXPECT_EQ((*std::next(archive_state.entry_list.begin(), 3)).selection, EntrySelection::act_on);
}

TEST_F(MovedFiles, WithoutDirectoryEntriesParentsAreOffered) {
    make_tree({"a/", "a/b/", "a/b/x.c", "a/y.c", "top.c", "c/", "c/d/", "c/d/z.c", "c/other"});
    // With no directory entries, the parents of deleted files are offered for removal, and each
    // removal goes up through its emptied ancestors, so a goes after a/b. c stays because it still
    // holds c/other.
    settings.no_dir_entries = 1;
    add_entry("a/b/x.c", 1);
    add_entry("a/y.c", 1);
    add_entry("top.c", 1);
    add_entry("c/d/z.c", 1);
    EXPECT_EQ(remove_moved_files(), E_OK);
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(exists("top.c"));
    EXPECT_FALSE(exists("c/d"));
    EXPECT_TRUE(exists("c/other"));
    // The entries now stand for their parents.
    auto it = archive_state.entry_list.begin();
    // The first entry, a/b/x.c, now names its parent: "a/b/" as stored, "a/b" on disk, length 4.
    EXPECT_EQ(it->stored_name(), "a/b/");
    EXPECT_EQ(it->disk_name(), "a/b");
    EXPECT_EQ(it->name_length, 4);
    std::advance(it, 2);
    // top.c has no parent directory, so its entry ends with an empty name and length zero.
    EXPECT_EQ(it->stored_name(), "");
    EXPECT_EQ(it->name_length, 0);
}

TEST_F(MovedFiles, NeverDeletesWhatIsNotAMovedFile) {
    make_tree({"arc.kuv", "MYLABEL", "partial.c", "sub/", "sub/x.c", "moved.c"});
    std::string absolute = path("sub/x.c");
    // With this archive name, "./arc.kuv" names the same file and must survive.
    run.archive.name = "arc.kuv";
    add_entry("-", 1);
    add_entry("MYLABEL", 1).is_volume_label = true;
    add_entry("partial.c", 1).read_failed = true;
    add_entry("./arc.kuv", 1);  // the archive under another spelling
    ArchiveEntry& from_archive = add_entry(absolute, 1);
    from_archive.set_stored_name("sub/x.c");
    from_archive.set_disk_name(absolute);
    // A disk name taken from the archive is not deleted, even though the same file exists on disk.
    from_archive.disk_name_from_archive = true;
    add_entry("moved.c", 1);
    EXPECT_EQ(remove_moved_files(), E_OK);
    EXPECT_TRUE(exists("arc.kuv"));
    EXPECT_TRUE(exists("MYLABEL"));
    EXPECT_TRUE(exists("partial.c"));
    EXPECT_TRUE(exists("sub/x.c"));
    EXPECT_FALSE(exists("moved.c"));

    // The same absolute name that the run found on disk is the user's file.
    archive_state.entry_list.clear();
    // Without disk_name_from_archive set, the same absolute name is deleted.
    ArchiveEntry& found = add_entry(absolute, 1);
    found.set_stored_name("sub/x.c");
    EXPECT_EQ(remove_moved_files(), E_OK);
    EXPECT_FALSE(exists("sub/x.c"));
}

TEST_F(MovedFiles, VerboseLinesAndFailedDeletions) {
    make_tree({"d/", "d/f.c"});
    settings.verbose = 1;
    test::TempStream messages;
    // Verbose lines go to the run's message stream, while the warning about a failed deletion goes
    // to stderr.
    run.messages.stream = messages.get();
    add_entry("d/", 1);
    add_entry("d/f.c", 1);
    add_entry("gone.c", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(remove_moved_files(), E_OK);
    // A file that can't be deleted only gives a warning; the result is still E_OK.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tkuv warning: error deleting gone.c\n");
    // The line for each file is printed before the deletion is tried, so gone.c is listed as well.
    // The line for the directory is padded with trailing spaces.
    EXPECT_EQ(messages.text(),
              "kuv diagnostic: deleting file d/f.c\n"
              "kuv diagnostic: deleting file gone.c\n"
              "deleting directory d (if empty)                \n");
    EXPECT_FALSE(exists("d"));
}

}  // namespace
}  // namespace kuv
