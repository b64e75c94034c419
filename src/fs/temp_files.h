// Temporary files, copying byte ranges between streams, putting a new archive
// in the old one's place, and deletion.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fs/archive_lock.h"

namespace kuv {

// Creates a new temporary file "kuXXXXXX" exclusively (never a name checked
// and opened later) in `temp_dir` (the -b directory, or beside the archive),
// or the current directory when that is unset, and opens it for writing
// ("wb" semantics).  Returns the stream and sets `name`; nullptr with errno
// set when no file can be made.
[[nodiscard]] std::FILE* make_temp_file(std::string& name,
                                        const std::optional<std::string>& temp_dir);

// fopen(3), made again when it failed with EINTR and no interrupt is pending
// (a network or user-space file system can return it without any signal).
[[nodiscard]] std::FILE* open_stream(const char* path, const char* mode);

// Copies `count` bytes from the current position of `source` to
// `destination`.  A source that ends early is not an error here; `copied`
// (optional) tells how many bytes were copied.  Returns E_OK, E_READ_FAILED
// (read error) or E_TEMP_FILE (short write, after " fcopy: write error\n").
[[nodiscard]] int fcopy(std::FILE* source, std::FILE* destination, uint64_t count,
                        uint64_t* copied = nullptr);
// The same up to the end of `source`.
[[nodiscard]] int fcopy_to_end(std::FILE* source, std::FILE* destination,
                               uint64_t* copied = nullptr);

// Puts `source` (the new archive) in the place of `destination` and removes
// `source`: synced, then an atomic rename; across devices a copy into a
// second temporary file beside the destination (named in
// `second_temp_name` while it exists, for the fatal clean-up), synced and renamed over it.
// A hard-linked destination is replaced the same way, with a warning that its
// other links keep the old archive: the only complete copy of an archive is
// never written over.  The destination's directory is synced after the
// rename.  `placed` gets the identity of the file now at the destination.
// Without `durable`, neither the new archive nor the directory is synced on
// the rename path (the caller knows there is nothing at the destination to
// lose).  Returns E_OK, E_CREATE_FAILED, E_TEMP_FILE, E_WRITE_FAILED,
// E_INTERRUPTED or a copy error.
[[nodiscard]] int replace(const std::string& destination, const std::string& source, FileId& placed,
                          std::optional<std::string>& second_temp_name, bool durable = true);

// True when the stream supports positioning; a null stream counts as seekable.
// Standard output is seekable only when it is a regular file opened without
// O_APPEND.
[[nodiscard]] bool is_seekable(std::FILE* stream);

// 0 on success.
int delete_file(const std::string& name);
// Removes an empty directory; 0 on success.
int remove_directory(const std::string& name);

// Truncates the text at its last occurrence of `c`; empty when there is none.
void cut_at_last(std::string& text, char c);

}  // namespace kuv
