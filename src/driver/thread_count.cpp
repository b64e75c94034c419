// How many threads compress entries: KUV_THREADS, or the processors.
#include <unistd.h>

#include <cstdlib>

#include "common/build_sizes.h"
#include "driver/entry_workers.h"

namespace kuv {

namespace {

// The default stays at 8 threads: past that the archive's one writer and the
// disk, not the compressors, set the pace.
constexpr unsigned DEFAULT_THREADS_MAX = 8;
constexpr unsigned THREADS_MAX = 64;

// KUV_THREADS's count, or 0 when it holds none.
unsigned chosen_threads() {
    const char* text = std::getenv("KUV_THREADS");
    if (text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        unsigned long n = std::strtoul(text, &end, 10);
        if (*end == '\0' && n >= 1) return n > THREADS_MAX ? THREADS_MAX : static_cast<unsigned>(n);
    }
    return 0;
}

}  // namespace

bool compression_threads_chosen() {
    return !SMALL_BUILD && chosen_threads() != 0;
}

unsigned compression_threads() {
    if constexpr (SMALL_BUILD) return 1;
    if (unsigned n = chosen_threads(); n != 0) return n;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) return 1;
    return cpus > static_cast<long>(DEFAULT_THREADS_MAX) ? DEFAULT_THREADS_MAX
                                                         : static_cast<unsigned>(cpus);
}

}  // namespace kuv
