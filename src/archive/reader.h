// Reading an existing archive: the archive file name, the end-record search,
// the central directory and its check against every local header, and the
// verbose report of unusual header values.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"

namespace kuv {

// The archive file name made from the archive argument (a backslash is an
// ordinary character): unless -A is set, ".kuv" is appended when the last
// component holds no dot.
[[nodiscard]] std::string normalise_archive_name(std::string_view argument, bool adjust_sfx);

// Reads the archive named by archive_state.name into archive_state (entries,
// sorted index, preamble, central offset, comment).  A missing file (no such file), an
// unset name or "-" read as a new, empty archive (E_OK); any other failure to
// open is E_READ_FAILED.  With fix_mode and without -A the recovery scan reads
// instead.  Returns E_OK or the reader's error code; the entries read so far
// stay in the list on failure.
[[nodiscard]] int read_archive(ArchiveState& archive_state, const RunSettings& settings,
                               const Messages& messages);

// The regular reader over an open stream: end record, central directory,
// local-header checks.  Called by read_archive.
[[nodiscard]] int read_central_directory(std::FILE* f, ArchiveState& archive_state,
                                         const RunSettings& settings, const Messages& messages);

// With -v: warnings about unusual header values of one entry.
void report_entry_oddities(const ArchiveEntry& entry, const Messages& messages);

}  // namespace kuv
