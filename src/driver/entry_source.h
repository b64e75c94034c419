// The input of a new entry: examining and opening it, and the fields of the
// entry's header that follow from it.
#pragma once

#include <cstdint>
#include <string_view>

#include "archive/entry.h"
#include "driver/entry_context.h"
#include "fs/file_times.h"

namespace kuv {

// True when `name` ends in one of the suffixes of `list` (':' or ';'
// separated, case-insensitive; an empty element matches every name).
[[nodiscard]] bool has_store_suffix(std::string_view name, std::string_view list);

// Closes an input descriptor that the driver opened (never standard input).
class InputHandle {
  public:
    InputHandle() = default;
    InputHandle(const InputHandle&) = delete;
    InputHandle& operator=(const InputHandle&) = delete;
    ~InputHandle() { close(); }

    [[nodiscard]] int fd() const { return fd_; }
    void reset(int fd, bool owned);
    void close();

  private:
    int fd_ = -1;
    bool owned_ = false;
};

// What examining an entry's input found.
struct EntryFacts {
    uint32_t attributes = 0;
    FileSize size;  // not known for a pipe or device
    FileTimes times;
    DosDateTime time = 0;
    bool directory = false;
    bool from_stdin = false;
    int method = 0;
    // The local header has a Zip64 block for the sizes.
    bool zip64_reserved = false;
};

// The examined input, and the input itself once it is open.
struct EntrySource : EntryFacts {
    InputHandle input;
};

// Examines and opens the input of `entry`.  Until the input is open no field
// of the entry changes, so a caller that falls back to copying the old entry
// copies it exactly as it was read.  Returns E_OK, E_FILE_NOT_FOUND or
// E_KIND_MISMATCH (errno as examining left it).  Any other failure to open
// the file (no descriptors or memory left, an I/O error) ends the run.
[[nodiscard]] int open_source(const EntryContext& context, const ArchiveEntry& entry,
                              EntrySource& source);

// Fills the fields of the new entry's local header from what examining its
// input found, and settles the method (`facts.method`) and the local Zip64
// block (`facts.zip64_reserved`).
void fill_new_header(const EntryContext& context, ArchiveEntry& entry, EntryFacts& facts);

}  // namespace kuv
