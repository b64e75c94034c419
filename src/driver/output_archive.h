// The archive being written, as one owner: it knows where the new archive
// goes, opens it (a temporary file, standard output, or the old archive to
// append to), tracks where its next byte goes, closes it, puts it in the old
// one's place, and on a fatal error discards it (or puts back the archive it
// was appending to).  The temporary files it makes are registered for the
// signal handlers while they exist.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "common/run_settings.h"
#include "fs/archive_lock.h"

namespace kuv {

class OutputArchive {
  public:
    // Decides where the new archive is written: the file the archive name
    // stands for (the end of its symbolic links), and the directory of the
    // temporary file, which is the -b directory or the archive's own.
    void aim(const std::string& archive_name, const RunSettings& settings);

    // Opens the archive being written, after testing that the archive can be
    // written.  `had_archive` tells whether an old archive was read (before
    // -J took its preamble away); with it and `append`, `archive` says where
    // the old entries end and whether there is anything to copy.  Fatal on
    // any failure.
    void open(const std::string& archive_name, const ArchiveState& archive,
              const RunSettings& settings, bool append, bool had_archive);
    // Copies the old archive's first `length` bytes (its preamble) to the
    // start of the new one.
    void copy_preamble(const std::string& archive_name, uint64_t length);

    std::FILE* stream() const { return file_; }
    // The old archive, open for copying its entries (null when there is none
    // or when appending in place).
    std::FILE* old_archive() const { return input_archive_; }
    // The name of what is being written: a temporary name, "-", or the
    // archive itself when appending in place.
    const std::string& name() const { return *name_; }
    bool is_archive_itself() const { return is_archive_; }

    // Where the next byte of the archive being written goes.
    uint64_t offset() const { return offset_; }
    void advance(uint64_t length) { offset_ += length; }
    // Sets where the next byte goes: past a header written ahead, or back
    // where an entry that was taken back began.
    void move_to(uint64_t offset) { offset_ = offset; }
    // The archive being written can seek back (decided when it is opened;
    // standard output only when it is a regular file at offset 0 opened
    // without O_APPEND).  Otherwise data descriptors follow the entries.
    bool seekable() const { return seekable_; }
    // For a stream that was not opened here (tests of the entry writers).
    void set_seekable(bool seekable) { seekable_ = seekable; }

    // The code of a failure to write the output: the writers call a short
    // write a temporary file failure, which it is not when the output is the
    // archive itself, appended to in place.
    int failure_code(int r) const;
    // Cuts the file at the current offset, so that a shorter archive than the
    // file held before leaves no stale tail.  Fatal on failure.
    void cut_at_end();
    // Flushes, syncs where the archive must be on disk, and closes the
    // archive being written and the old archive.  Appending in place, gives
    // the identity of the archive file once it is synced.
    std::optional<FileId> close(bool append);
    // Puts the new archive in the old one's place (with the old one's
    // permission bits, owner and group); gives the identity of the file now
    // at the archive's name when there is one.  Fatal on failure, leaving the
    // new archive under its temporary name, which is said.
    std::optional<FileId> put_in_place(const std::string& archive_name, bool append);
    // Forgets the directory of the temporary file at the end of the run.
    void release() { temp_dir_.reset(); }

    // For the fatal clean-up: removes the half-written output (or puts back
    // an archive appended in place), deletes a second temporary copy, and
    // closes the old archive.
    void discard();

  private:
    void write_test(const std::string& archive_name, const RunSettings& settings);
    void open_standard_output();
    void open_for_append(const std::string& archive_name, uint64_t central_offset);
    void open_temporary(const std::string& archive_name, bool old_archive_exists);
    void carry_over_status(const std::string& file) const;
    void restore_appended_archive();
    bool old_end_is_back(int fd) const;

    // What is being written: a temporary name, "-", or (appending in place)
    // the archive itself, told by `is_archive_`.  Set while the output exists.
    std::optional<std::string> name_;
    bool is_archive_ = false;
    std::FILE* file_ = nullptr;
    uint64_t offset_ = 0;
    bool seekable_ = true;
    // A second temporary file (the copy of the new archive to another file
    // system), deleted by discard() while it is set.
    std::optional<std::string> second_temp_name_;
    // The file that the archive name stands for: the name itself, or, when it
    // is a symbolic link, the file at the end of its links, whether that
    // exists yet or not.  The new archive is written there, so the links stay
    // links.
    std::string archive_file_;
    // Where the temporary archive is made: the -b directory, or the
    // directory of archive_file_, or (unset) the current directory.
    std::optional<std::string> temp_dir_;
    std::FILE* input_archive_ = nullptr;  // the old archive, read for copying
    // The old archive's status, taken by the write test, so that the new
    // archive keeps its permission bits, owner and group.
    bool had_old_file_ = false;
    struct stat old_status_ {};
    // The finished archive is synced before it takes its place.
    bool must_sync_ = true;
    // Appending in place: where the old central directory began, the bytes
    // from there to the archive's end and its old length, to put it back
    // after a failure.
    uint64_t central_offset_ = 0;
    std::vector<uint8_t> saved_tail_;
    uint64_t old_length_ = 0;
};

}  // namespace kuv
