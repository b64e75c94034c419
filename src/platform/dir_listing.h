// Directory listing with the MS-DOS attribute-mask semantics over
// opendir/readdir: ordinary files (dot-files among them) always, directories
// and system entries only when the mask asks for them.
#pragma once

#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kuv {

// Masks of the scans: every scan asks for directories; -S adds system
// entries (devices, FIFOs, sockets).  0x16 keeps the MS-DOS value, though
// nothing on this host is hidden.
inline constexpr unsigned SCAN_MASK = 0x10;
inline constexpr unsigned SCAN_MASK_SYSTEM = 0x16;

// One entry of a listing.  A name the listing itself gives as a regular
// file is not examined further: its attributes are those of a writable
// regular file and its status the file type alone.
struct DirEntry {
    std::string name;         // as the file system keeps it
    unsigned attributes = 0;  // MS-DOS attribute byte (platform/file_status.h)
    // The status behind the attributes: that of what the name leads to (of a
    // symbolic link itself when the listing keeps links), or, for a link that
    // cannot be followed, of the link itself (`followed` false, `error` the
    // errno of the attempt: ENOENT dangling, ELOOP a loop of links).
    struct stat status {};
    bool followed = false;
    int error = 0;
};

// One open listing; "." and ".." are never returned.  Entries other than
// regular files whose status cannot be taken at all (they vanished) are left
// out.  Entries come in byte order of their names, whatever order the file
// system keeps them in, so that the same tree always gives the same archive.
class DirListing {
  public:
    DirListing() = default;
    ~DirListing();
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;

    // Opens the listing of `directory` ("" is the current directory) and
    // reads its names.  With `keep_links` a symbolic link is examined as
    // itself, never followed.  Returns 0, or the errno of the failure (also
    // kept in error()).
    [[nodiscard]] int open(const std::string& directory, unsigned mask, bool keep_links = false);

    // The next entry that the mask admits; false at the end of the listing or
    // on a read error (error() is then not 0; the names read before the
    // error come first).
    [[nodiscard]] bool next(DirEntry& entry);

    // The errno of a failed open or read, 0 when none.
    [[nodiscard]] int error() const { return error_; }

    void close();

  private:
    // A name as the listing gave it, with its type where the file system
    // tells it (DT_UNKNOWN otherwise).
    struct Name {
        std::string text;
        unsigned char type;
    };

    DIR* dir_ = nullptr;
    std::vector<Name> names_;
    std::size_t next_name_ = 0;
    int read_error_ = 0;
    bool keep_links_ = false;
    unsigned mask_ = 0;
    int error_ = 0;
};

}  // namespace kuv
