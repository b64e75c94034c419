// The single instances of the run settings and the run state.
#include "common/run_settings.h"

namespace kuv {

RunSettings settings;
RunState run_state;

std::FILE* message_stream() {
    return run_state.message_stream != nullptr ? run_state.message_stream : stdout;
}

}  // namespace kuv
