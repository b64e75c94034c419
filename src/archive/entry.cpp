// The run-wide archive state and the reading of Unix times from extra fields.
#include "archive/entry.h"

namespace kuv {

ArchiveState archive_state;

}  // namespace kuv
