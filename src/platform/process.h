// Starting another program and waiting for it.
#pragma once

#include <string>
#include <vector>

namespace kuv {

// Starts `program` with the argument vector `args` (args[0] included; no
// shell is involved) and waits for it to end.  A bare name is searched on
// PATH, a name holding a slash is used as it stands.  Returns the program's
// exit status (128 + the signal number when a signal ended it), or -1 when it
// could not be started, with errno kept.  While it waits, an interrupt ends
// the run through check_interrupt() after the child has been stopped.
[[nodiscard]] int run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace kuv
