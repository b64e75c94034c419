// The fatal-exit trap of the unit tests: fatal_error throws instead of
// exiting, so a test can check the code and go on.
#pragma once

#include "common/errors.h"

namespace kuv::test {

// Thrown by the trap with the code fatal_error would have exited with.
struct FatalExit {
    int code;
};

[[noreturn]] inline void throw_fatal_exit(int code) {
    throw FatalExit{code};
}

}  // namespace kuv::test
