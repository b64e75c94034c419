// The run-wide archive state.
#include "archive/entry.h"

namespace kuv {

ArchiveState archive_state;

}  // namespace kuv
