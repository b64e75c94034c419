// The console as a source of typed lines.
#include "platform/console.h"

namespace kuv {

std::FILE* open_console_input() {
    // "e": the terminal is not handed on to the extractor started for -T.
    return std::fopen("/dev/tty", "re");
}

}  // namespace kuv
