// Feeds arbitrary bytes to the archive reader as an existing archive: the
// regular reader (with and without -A) and the recovery scans of -F and -FF,
// then scans the extra fields read for Unix times.
// Every input must end in E_OK or an error code, never in a crash, a hang or
// an allocation sized by the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry.h"
#include "archive/extra_fields.h"
#include "archive/reader.h"
#include "common/errors.h"
#include "common/run_settings.h"
#include "common/wildcard.h"

namespace {

struct FatalExit {
    int code;
};

[[noreturn]] void throwing_exit_hook(int code) {
    throw FatalExit{code};
}

// The scratch archive, removed at exit.  The name is never destroyed: an
// exit handler registered while a static string is being built runs after
// that string's destructor, and would read freed memory.
const std::string& archive_path() {
    static const std::string* const path = [] {
        auto* p = new std::string("/tmp/fuzz_read_archive_" + std::to_string(getpid()) + ".kuv");
        std::atexit([] { unlink(archive_path().c_str()); });
        return p;
    }();
    return *path;
}

bool write_input(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(archive_path().c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kuv;
    // The messages of the reads: quiet (no warnings), and the -FF size line
    // goes to the sink.
    static const Messages messages{std::fopen("/dev/null", "w"), true, false};
    static const bool registered = [] {
        set_fatal_exit_hook(throwing_exit_hook);
        set_messages(&messages);
        return true;
    }();
    (void)registered;
    if (!write_input(data, size)) return 0;

    struct Mode {
        int fix_mode;
        int adjust_sfx;
        int verbose;
    };
    for (Mode m : {Mode{0, 0, 1}, Mode{0, 1, 0}, Mode{1, 0, 0}, Mode{2, 0, 0}}) {
        RunSettings settings;
        settings.quiet = 1;  // keeps warnings off
        settings.fix_mode = m.fix_mode;
        settings.adjust_sfx = m.adjust_sfx;
        settings.verbose = m.verbose;
        ArchiveState archive_state;
        archive_state.name = archive_path();
        try {
            (void)read_archive(archive_state, settings, messages);
        } catch (const FatalExit&) {
        }
        // Whatever was read must be consistent enough to be indexed, and
        // its extra fields must scan within their bounds.
        if (archive_state.sorted_entries.size() > archive_state.entry_list.size()) std::abort();
        for (const ArchiveEntry* e : archive_state.sorted_entries)
            if (e->stored_name().size() != e->name_length) std::abort();
        for (const ArchiveEntry& e : archive_state.entry_list) {
            FileTimes times;
            (void)entry_unix_times(e, times, true);
        }
    }
    return 0;
}
