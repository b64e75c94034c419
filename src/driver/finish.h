// The end of a run: the -o time stamp, the -m deletion, releasing the lists.
#pragma once

namespace kuv {

struct Run;

// The normal end of a run; returns `code`.
[[nodiscard]] int finish_run(Run& run, int code);

// Frees the found list and the entry list (the settings, patterns and all,
// stay as the command line made them).
void release_lists(Run& run);

// After a help, version or licence screen: releases the lists and exits 0,
// without -o or -m (showing a screen never changes a file).
[[noreturn]] void end_after_screen(Run& run);

}  // namespace kuv
