// The output side of extraction: entry names are turned into paths below one
// target directory, and nothing is ever written outside it.  Names that are
// absolute or hold a ".." component are refused; directories are created one
// component at a time relative to an open descriptor of their parent, and any
// component that exists as a symbolic link stops the entry.  Every file is
// written under a new temporary name beside its own (created with O_EXCL and
// O_NOFOLLOW), and renamed to its name only once its data proved good: a
// failed, interrupted or killed extraction never leaves a cut file under the
// entry's name, an existing file is never written to (a hard link to it
// elsewhere keeps the old content), and without overwriting a file that
// appeared meanwhile is not replaced.  Nothing is synced file by file; on
// request sync_all puts everything on the disk once at the end.
//
// Directories opened on the way are kept open for the files that follow
// (a few hundred at most), so that a file costs a handful of system calls.
// One OutputTree serves several threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vurt {

// Runs a system call again while it fails with EINTR.  Signals are caught
// without SA_RESTART, and a file system (NFS, FUSE) may return EINTR with no
// signal at all; the calls given here are short, and the data loops look at
// the interrupt flag themselves.
template <typename Call>
auto again(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

enum class Outcome {
    done,
    exists,  // the file exists and overwriting was not asked for
    unsafe,  // the name would leave the target directory or follow a symlink
    failed,  // the system refused (why holds its text)
};

// True when a symbolic link in the directory `depth` components below the
// target directory, pointing to `target`, stays inside the target directory
// however the links among it resolve: a relative target whose ".."
// components all come first and climb no higher than `depth`.  False with
// `why` set otherwise.
[[nodiscard]] bool link_stays_inside(const std::string& target, std::size_t depth,
                                     std::string& why);

// Splits an entry name into path components.  False with `why` set for an
// absolute name, a ".." component, an empty name or a NUL byte.  Empty and "."
// components are dropped.
[[nodiscard]] bool split_entry_name(const std::string& name, std::vector<std::string>& parts,
                                    std::string& why);

// A directory below the target, opened without following links; closed when
// the last user lets it go.
struct OpenDirectory {
    int fd = -1;
    long name_max = -1;  // the longest name it takes, -1 when unknown
    OpenDirectory() = default;
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    ~OpenDirectory();
};

// A file being extracted, from create_file until finish_file or
// discard_file, which close it.
struct NewFile {
    int fd = -1;                               // open for writing
    std::shared_ptr<const OpenDirectory> dir;  // the directory it lies in
    std::string name;                          // its final name in `dir`
    std::string temp;                          // the temporary name written to
    bool replace = false;                      // an existing file of that name is replaced
    bool has_mode = false;                     // made with its final permission bits
};

class OutputTree {
  public:
    OutputTree() = default;
    ~OutputTree();
    OutputTree(const OutputTree&) = delete;
    OutputTree& operator=(const OutputTree&) = delete;

    // Opens the target directory, creating it and its parents when missing.
    [[nodiscard]] bool open(const std::string& dir, std::string& why);

    // Makes the directory `parts` (all of them) exist.
    [[nodiscard]] Outcome make_directory(const std::vector<std::string>& parts, std::string& why);

    // Creates the file `parts`, making its parent directories; on `done`,
    // `file` holds it open for writing.  An existing file is replaced only
    // when `overwrite` is set, and then through a temporary file.  The file
    // is made with the permission bits `mode` when they let no one else
    // write to it (`has_mode`), else 0600 until the caller sets them.
    [[nodiscard]] Outcome create_file(const std::vector<std::string>& parts, bool overwrite,
                                      mode_t mode, NewFile& file, std::string& why);

    // Closes the written file, which keeps its temporary name for
    // finish_file.  On failure the temporary file is removed and `why` is
    // set, and `file` is released.
    [[nodiscard]] bool close_file(NewFile& file, std::string& why);

    // Puts the written file in place: closes it (unless close_file did),
    // then renames it to
    // its name (over the existing file when replacing, else only while the
    // name is still free).  On failure the temporary file is removed and
    // `why` is set.  Either way `file` is released.
    [[nodiscard]] bool finish_file(NewFile& file, std::string& why);

    // Closes and removes what create_file made, after its data proved bad,
    // could not be written or was interrupted; an existing file it was to
    // replace stays as it was, and so do the directories.  False with `why`
    // set (naming the file left behind) when the removal failed.  Either way
    // `file` is released.
    [[nodiscard]] bool discard_file(NewFile& file, std::string& why);

    // Makes the symbolic link `parts` pointing to `target`, making its parent
    // directories.  The link is made under a temporary name and renamed to
    // its name: over an existing file or link only when `overwrite` is set,
    // never over a directory.
    [[nodiscard]] Outcome create_link(const std::vector<std::string>& parts,
                                      const std::string& target, bool overwrite, std::string& why);

    // The permission bits a newly created file gets (0666 less the umask).
    [[nodiscard]] mode_t new_file_mode() const { return new_file_mode_; }
    // The process's umask, taken from restored modes.
    [[nodiscard]] mode_t umask_bits() const { return umask_; }

    // Opens the existing directory `parts` without following links (-1 when
    // it is not there as a real directory).  The caller closes it.
    [[nodiscard]] int open_directory(const std::vector<std::string>& parts);

    // Puts everything written below the target on the disk: one syncfs for
    // each file system the directories met lie on.  False with `why` set
    // when one failed.
    [[nodiscard]] bool sync_all(std::string& why);

  private:
    using DirectoryPtr = std::shared_ptr<const OpenDirectory>;

    // The directory formed by the first `count` components, creating
    // missing ones when `create` is set; null with the outcome set.
    DirectoryPtr walk(const std::vector<std::string>& parts, std::size_t count, bool create,
                      Outcome& outcome, std::string& why);
    // A fresh temporary name.
    std::string temp_name();

    int root_ = -1;
    long pid_ = 0;
    mode_t new_file_mode_ = 0644;
    mode_t umask_ = 022;
    std::atomic<unsigned> temp_count_ = 0;  // makes temporary names differ within a run
    std::mutex mutex_;                      // guards the two maps below
    // Directories already walked to, by their path below the target.
    std::unordered_map<std::string, DirectoryPtr> opened_;
    // One directory on each file system met, for sync_all.
    std::map<dev_t, DirectoryPtr> devices_;
};

}  // namespace vurt
