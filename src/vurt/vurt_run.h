// One run of vurt over an opened archive: testing, listing or extracting its
// entries, each entry's work a task whose lines are written out in entry
// order whatever thread did it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/progress.h"
#include "vurt/vurt_archive.h"
#include "vurt/vurt_data.h"
#include "vurt/vurt_extract.h"
#include "vurt/vurt_options.h"

namespace vurt {

// The signal that asked this run to stop, 0 while none came.  The handler only
// records it; the data loops stop at the next piece, the file being written
// (or the temporary file that was to replace an existing one) is removed, and
// the run then ends by that signal.  A second signal ends the run at once.
// An atomic, not a volatile flag: the worker threads read it too.
extern std::atomic<int> interrupted;

// A text as it may go to a terminal (common/screen_text.h): control
// characters and bytes that are not UTF-8 become '?', so that a crafted name
// cannot drive the terminal.  Comments keep their line ends and tabs.
[[nodiscard]] std::string shown(const std::string& text, bool comment = false);

// "vurt KIND: NAME: WHY" on standard error, unless -qq.
void report(const Options& o, const char* kind, const std::string& name, const std::string& why);

// What one entry's turn produced: the lines it printed, in order, and the
// exit code it raised.  Entries are worked on by several threads, and these
// are written out in entry order, so that the output is that of one thread.
struct Line {
    bool to_stderr = false;
    std::string text;
};

inline constexpr const char* NOT_OVERWRITTEN = "exists, not overwritten (use -o)";

// One entry's job.
struct Task {
    enum class Kind { none, test, file, link, directory };
    const Entry* entry = nullptr;
    Kind kind = Kind::none;
    std::vector<std::string> parts;
    DataPlace place;
    std::vector<Line> lines;
    int code = EXIT_OK;
    // Testing: how the entry's data turned out.
    DataStatus status = DataStatus::ok;
    std::string why;
    bool stopped = false;  // an interrupt came while it was worked on
    // Extracting: the file written, which takes its name when the entry's
    // turn comes, and the directory made.
    NewFile file;
    bool made_directory = false;

    void raise(int c) { code = std::max(code, c); }
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void report(const Options& o, const char* kind, const std::string& name,
                const std::string& why);
    // Says why the entry's path was not made, with the exit code to match;
    // false when it was made.  `exists` is what to say of a name taken
    // already.
    bool refused(const Options& o, Outcome outcome, const std::string& why,
                 const std::string& exists);
};

// Writes out what a task printed; a message on standard error comes after
// everything before it on standard output.
void write_lines(const Task& task);

class Run {
  public:
    Run(Options& options, Source& source, Archive& archive, OutputTree* tree)
        : o_(options),
          source_(source),
          archive_(archive),
          tree_(tree),
          matched_(options.names.size(), false) {}

    int test();
    int list();
    int extract();

  private:
    bool selected(const Entry& e);
    // The same as selected, without counting NAMEs as matched.
    [[nodiscard]] bool chosen(const Entry& e) const;
    void raise(int code) { code_ = std::max(code_, code); }
    // The bytes one tested entry takes: header to end of data, and whether a
    // data descriptor follows.
    struct TakenSpan {
        uint64_t begin = 0;
        uint64_t end = 0;
        bool descriptor = false;
    };
    std::size_t report_oddities(std::vector<TakenSpan> spans);
    int unmatched_names();
    void note_shift();
    // The archive as this thread reads it: through a read-ahead window of
    // its own.
    Source& reader();
    // Finds the entry's data and claims its bytes; false with the error
    // reported in the task.
    bool locate(Task& task);
    void extract_file(Task& task);
    void extract_link(Task& task);
    void make_directory(Task& task);
    void finish_directories();
    // True when the entries to extract may be written in any order: no two
    // of them name the same path (or, in case a file system folds case, the
    // same path but for case), none is a link, and none is a file on the
    // way to another.  Otherwise one thread does them all in order.
    bool order_free() const;
    // Runs the tasks of the selected entries with `threads` threads.
    void run_tasks(unsigned threads, const std::function<void(Task&)>& prepare,
                   const std::function<void(Task&)>& work,
                   const std::function<void(Task&)>& finish);

    Options& o_;
    Source& source_;
    Archive& archive_;
    OutputTree* tree_;  // none when piping to standard output
    std::vector<bool> matched_;
    ClaimedSpans claimed_;  // bytes of the entries read so far
    int code_ = EXIT_OK;
    kuv::Progress* progress_ = nullptr;  // while entries are worked on
    // Directories made, with their times, set once their contents are written.
    struct MadeDirectory {
        std::vector<std::string> parts;
        const Entry* entry;
    };
    std::vector<MadeDirectory> directories_;
};

}  // namespace vurt
