// The name-list files: names read one per line from standard input (-@) and
// from the pattern files of -i@ and -x@, each handled as the command line
// handles a name or a pattern.  Whatever the file holds, the run ends in a
// result or a fatal error code, and no name or pattern taken holds a line
// end or a NUL byte.  The archive is a name in a directory that does not
// exist: nothing on disk is touched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "driver/command_line.h"
#include "driver/run.h"

namespace {

struct FatalExit {
    int code;
};

[[noreturn]] void throwing_exit_hook(int code) {
    throw FatalExit{code};
}

const std::string& list_path() {
    static const std::string* const path = [] {
        auto* p = new std::string("/tmp/fuzz_name_lists_" + std::to_string(getpid()) + ".lst");
        std::atexit([] { unlink(list_path().c_str()); });
        return p;
    }();
    return *path;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool clean(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kuv;
    static const bool registered = [] {
        set_fatal_exit_hook(throwing_exit_hook);
        return true;
    }();
    (void)registered;
    std::FILE* f = std::fopen(list_path().c_str(), "wb");
    if (f == nullptr) return 0;
    bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;

    const std::string archive = "/nonexistent-fuzz-dir/a.zip";
    const std::vector<std::vector<std::string>> command_lines = {
        {"kuv", "-q", "-d", archive, "-@"},
        {"kuv", "-q", "-d", archive, "-x@" + list_path(), "*"},
        {"kuv", "-q", "-d", archive, "*", "-i@" + list_path()},
    };
    for (const auto& args : command_lines) {
        if (std::freopen(list_path().c_str(), "rb", stdin) == nullptr) return 0;
        Run run;
        set_messages(&run.messages);
        try {
            (void)process_arguments(run, args);
        } catch (const FatalExit&) {
        }
        for (const Pattern& p : run.settings.pattern_list)
            if (p.name) check(clean(*p.name));
        for (const auto& found : run.selection.found_list)
            check(clean(std::string(found.stored_name())));
        set_messages(nullptr);
    }
    return 0;
}
