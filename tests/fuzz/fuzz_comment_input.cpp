// The comment input of -c and -z: lines read from standard input become the
// comments of new entries and the archive comment.  Whatever the input, an
// entry comment is one line (no line feed) that fits its 16-bit length and
// the archive comment fits its 16-bit length; the old comment shown before
// it is replaced goes through the screen cleaner.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry.h"
#include "common/errors.h"
#include "driver/comments.h"
#include "driver/run.h"

namespace {

struct FatalExit {
    int code;
};

[[noreturn]] void throwing_exit_hook(int code) {
    throw FatalExit{code};
}

const std::string& input_path() {
    static const std::string* const path = [] {
        auto* p = new std::string("/tmp/fuzz_comment_input_" + std::to_string(getpid()) + ".txt");
        std::atexit([] { unlink(input_path().c_str()); });
        return p;
    }();
    return *path;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kuv;
    static std::FILE* sink = std::fopen("/dev/null", "w");
    static const bool registered = [] {
        set_fatal_exit_hook(throwing_exit_hook);
        return true;
    }();
    (void)registered;
    std::FILE* f = std::fopen(input_path().c_str(), "wb");
    if (f == nullptr) return 0;
    bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;
    if (std::freopen(input_path().c_str(), "rb", stdin) == nullptr) return 0;

    Run run;
    run.messages.stream = sink;
    set_messages(&run.messages);
    // The old comment, shown before it is replaced: the input's first bytes.
    run.archive.archive_comment.assign(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    for (const char* name : {"a.txt", "dir/b", "c"}) {
        ArchiveEntry& e = run.archive.entry_list.emplace_back();
        e.set_stored_name(name);
        e.selection = EntrySelection::act_on;
    }
    try {
        read_entry_comments(run);
        read_archive_comment(run);
    } catch (const FatalExit&) {
    }
    for (const ArchiveEntry& e : run.archive.entry_list) {
        check(e.comment().find('\n') == std::string::npos);
        check(e.comment().size() <= 65535 && e.comment().size() == e.comment_length);
    }
    check(run.archive.archive_comment.size() <= 65535);
    set_messages(nullptr);
    std::clearerr(stdin);
    return 0;
}
