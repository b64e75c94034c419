// The main run: every phase of a run in its fixed order.
#pragma once

namespace kuv {

// Runs the program; returns the process exit code.
[[nodiscard]] int main_run(int argc, char** argv, char** environment);

}  // namespace kuv
