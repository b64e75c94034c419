// The output side of extraction: entry names are turned into paths below one
// target directory, and nothing is ever written outside it.  Names that are
// absolute or hold a ".." component are refused; directories are created one
// component at a time relative to an open descriptor of their parent, and any
// component that exists as a symbolic link stops the entry; files are created
// with O_EXCL and O_NOFOLLOW (an existing file is unlinked first when
// overwriting is asked for, so a hard link to a file elsewhere is never
// written through).
#pragma once

#include <string>
#include <vector>

namespace vurt {

enum class Outcome {
    done,
    exists,  // the file exists and overwriting was not asked for
    unsafe,  // the name would leave the target directory or follow a symlink
    failed,  // the system refused (why holds its text)
};

// Splits an entry name into path components.  False with `why` set for an
// absolute name, a ".." component, an empty name or a NUL byte.  Empty and "."
// components are dropped.
[[nodiscard]] bool split_entry_name(const std::string& name, std::vector<std::string>& parts,
                                    std::string& why);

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

    // Creates the file `parts`, making its parent directories; on `done`, `fd`
    // is the new file open for writing (the caller closes it).
    [[nodiscard]] Outcome create_file(const std::vector<std::string>& parts, bool overwrite,
                                      int& fd, std::string& why);

    // Removes the file `parts` that create_file made, after its data proved
    // bad or could not be written; its directories stay.  False when it could
    // not be removed.
    [[nodiscard]] bool remove_file(const std::vector<std::string>& parts);

    // Opens the existing directory `parts` without following links (-1 when
    // it is not there as a real directory).
    [[nodiscard]] int open_directory(const std::vector<std::string>& parts);

  private:
    // Descriptor of the directory formed by the first `count` components,
    // creating missing ones when `create` is set; -1 with the outcome set.
    int walk(const std::vector<std::string>& parts, std::size_t count, bool create,
             Outcome& outcome, std::string& why);

    int root_ = -1;
};

}  // namespace vurt
