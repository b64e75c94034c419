// The archive test of -T: the companion extractor tests the archive, and its
// exit status decides.
#include "driver/archive_verify.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/run_settings.h"
#include "driver/run.h"
#include "platform/process.h"

namespace kuv {

namespace {

constexpr const char* EXTRACTOR = "vurt";

// The directory part of `path` with its trailing slash, or "" when it has
// none.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The directory of the running executable, "" when the system does not say.
std::string own_directory() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    return directory_of(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

void run_test(const Run& run, const std::string& archive_file) {
    // A name that begins with '-' would be read as options.
    std::string tested = archive_file.starts_with('-') ? "./" + archive_file : archive_file;
    std::vector<std::string> args = {EXTRACTOR, run.settings.verbose ? "-t" : "-tqq", tested};
    std::fflush(run.messages.stream);
    std::fflush(stdout);
    std::fflush(stderr);

    // The bare name on PATH first, then the extractor beside this program.
    int result = run_program(EXTRACTOR, args);
    if (result == -1) {
        int first_errno = errno;
        std::string tried;
        for (const std::string& dir : {own_directory(), directory_of(run.state.program_path)}) {
            if (dir.empty() || dir == tried) continue;
            tried = dir;
            result = run_program(dir + EXTRACTOR, args);
            if (result != -1) break;
        }
        // The search of PATH explains best why nothing could be started.
        if (result == -1) std::fprintf(stderr, "%s: %s\n", EXTRACTOR, std::strerror(first_errno));
    }

    const std::string& name = run.archive.name.value_or(archive_file);
    if (result != 0) {
        std::fprintf(run.messages.stream, "test of %s FAILED\n", shown_name(name).c_str());
        fatal_error(E_TEST_FAILED, "original files unmodified");
    }
    if (!run.settings.quiet) {
        std::fprintf(run.messages.stream, "test of %s OK\n", shown_name(name).c_str());
    }
}

}  // namespace kuv
