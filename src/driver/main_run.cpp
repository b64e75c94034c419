// The main run: every phase of a run in its fixed order.
#include "driver/main_run.h"

#include "driver/errors.h"

namespace kuv {

int main_run(int, char**, char**) { return E_OK; }

}  // namespace kuv
