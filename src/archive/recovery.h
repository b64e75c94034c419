// The recovery scan of -F and -FF: rebuilding the entry list from the local
// headers alone.
#pragma once

#include <cstdio>

#include "archive/entry.h"
#include "common/errors.h"
#include "common/run_settings.h"

namespace kuv {

// Walks `in` (positioned at the start) from the front and fills the entry
// list of `archive_state` (the archive named there) from its local headers.  Returns E_OK (also
// after a tolerated truncation), E_NO_MEMORY, E_BAD_STRUCTURE, E_READ_FAILED or E_UNEXPECTED_END;
// with fix_mode 1 a truncation ends the run inside.
[[nodiscard]] int recover_entries(std::FILE* in, ArchiveState& archive_state,
                                  const RunSettings& settings, const Messages& messages);

}  // namespace kuv
