// vurt, the companion extractor: tests (-t), lists (-l), extracts, or pipes
// (-p) the entries of a ZIP archive.  The archiver runs "vurt -t ARCHIVE" or
// "vurt -tqq ARCHIVE" for its -T option and trusts exit status 0 only.
#include <csignal>
#include <cstdio>
#include <string>

#include "vurt/vurt_run.h"

namespace vurt {

// Set by the handler below; vurt_run.h says what the rest of the run makes of it.
std::atomic<int> interrupted = 0;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

namespace {

extern "C" void on_interrupt(int signal) {
    if (interrupted != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interrupted = signal;
}

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked write returns
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    // Past a file size limit a write fails with EFBIG, reported like any
    // write error, instead of the signal ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
}

int run(int argc, char** argv) {
    Options options;
    int code = parse_options(argc, argv, options);
    if (code >= 0) return code;
    install_interrupt_handlers();

    uint64_t size = 0;
    int fd = open_archive_file(options, size);
    if (fd < 0) return EXIT_NO_ARCHIVE;
    FileSource source(fd, size);
    Archive archive;
    std::string why;
    OpenStatus status = open_archive(source, archive, why);
    bool cut = status == OpenStatus::cut;
    if (cut && options.quiet < 2) {
        // What can still be had is offered, and the run ends saying the
        // archive is damaged.
        std::fprintf(stderr, "vurt: %s: %s\n", shown(options.archive).c_str(), why.c_str());
        std::size_t found = archive.entries.size();
        std::fprintf(stderr,
                     "vurt warning: %s: %zu complete entr%s found by walking the local headers\n",
                     shown(options.archive).c_str(), found, found == 1 ? "y" : "ies");
        for (const auto& [name, reason] : archive.unusable) {
            std::fprintf(stderr, "vurt warning: %s: %s\n", shown(name).c_str(), reason.c_str());
        }
    }
    if (status != OpenStatus::ok && !cut) {
        close(fd);
        if (options.quiet < 2)
            std::fprintf(stderr, "vurt: %s: %s\n", shown(options.archive).c_str(), why.c_str());
        switch (status) {
            case OpenStatus::ok:
            case OpenStatus::cut:
                break;
            case OpenStatus::not_an_archive:
                return EXIT_NO_ARCHIVE;
            case OpenStatus::read_error:
                return EXIT_NO_ARCHIVE;
            case OpenStatus::unsupported:
                return EXIT_UNSUPPORTED;
            case OpenStatus::damaged:
                return EXIT_DAMAGED;
        }
        return EXIT_DAMAGED;
    }

    OutputTree tree;
    if (options.mode == Mode::extract && !tree.open(options.dir, why)) {
        close(fd);
        if (options.quiet < 2) {
            std::fprintf(stderr, "vurt: cannot use directory %s: %s\n", options.dir.c_str(),
                         why.c_str());
        }
        return EXIT_WRITE;
    }
    Run run(options, source, archive, options.mode == Mode::extract ? &tree : nullptr);
    switch (options.mode) {
        case Mode::test:
            code = run.test();
            break;
        case Mode::list:
            code = run.list();
            break;
        case Mode::extract:
        case Mode::pipe:
            code = run.extract();
            break;
    }
    close(fd);
    if (cut) code = std::max<int>(code, EXIT_DAMAGED);
    if (std::fflush(stdout) != 0 && code < EXIT_WRITE) code = EXIT_WRITE;
    if (interrupted != 0) {
        int signal = interrupted;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return code;
}

}  // namespace

}  // namespace vurt

int main(int argc, char** argv) {
    return vurt::run(argc, argv);
}
