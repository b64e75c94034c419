// The copy of old entries into a new archive: arbitrary bytes read as an
// existing archive (the regular reader, and the repair scans of -F and -FF),
// then every entry read copied by copy_entry, as an update, delete or repair
// writes them.  Every input must end in E_OK or an error code, never in a
// crash or a hang; and the regular copy can never write more than the old
// archive holds (plus the few bytes a header may gain), however its entries
// were laid out: bytes shared by several entries would be copied once each.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry.h"
#include "archive/reader.h"
#include "archive/writer.h"
#include "common/errors.h"
#include "common/run_settings.h"

namespace {

struct FatalExit {
    int code;
};

[[noreturn]] void throwing_exit_hook(int code) {
    throw FatalExit{code};
}

// The scratch archive, removed at exit (see fuzz_read_archive.cpp).
const std::string& archive_path() {
    static const std::string* const path = [] {
        auto* p = new std::string("/tmp/fuzz_copy_entries_" + std::to_string(getpid()) + ".kuv");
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

// What a rewritten local header may add to the old one: a Zip64 block.
constexpr uint64_t HEADER_GROWTH = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kuv;
    static const Messages messages{std::fopen("/dev/null", "w"), true, false};
    static const bool registered = [] {
        set_fatal_exit_hook(throwing_exit_hook);
        set_messages(&messages);
        return true;
    }();
    (void)registered;
    if (!write_input(data, size)) return 0;

    for (int fix_mode : {0, 1, 2}) {
        RunSettings settings;
        settings.quiet = 1;
        settings.fix_mode = fix_mode;
        ArchiveState archive_state;
        archive_state.name = archive_path();
        int r = E_OK;
        try {
            r = read_archive(archive_state, settings, messages);
        } catch (const FatalExit&) {
            continue;
        }
        if (r != E_OK) continue;
        std::FILE* in = std::fopen(archive_path().c_str(), "rb");
        std::FILE* out = std::tmpfile();
        if (in == nullptr || out == nullptr) std::abort();
        uint64_t offset = 0;
        bool whole = true;
        for (ArchiveEntry& e : archive_state.entry_list) {
            try {
                whole = copy_entry(e, in, out, offset, fix_mode) == E_OK;
            } catch (const FatalExit&) {
                whole = false;
            }
            if (!whole) break;
        }
        std::fflush(out);
        long written = std::ftell(out);
        if (written < 0) std::abort();
        // A copy that went through counted every byte it wrote.
        if (whole && static_cast<uint64_t>(written) != offset) std::abort();
        if (fix_mode == 0 &&
            static_cast<uint64_t>(written) > size + HEADER_GROWTH * archive_state.entry_list.size())
            std::abort();
        std::fclose(in);
        std::fclose(out);
    }
    return 0;
}
