// A run's tasks and the modes that read the archive without writing files:
// testing and listing.
#include "vurt/vurt_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "common/screen_text.h"
#include "common/wildcard.h"
#include "vurt/vurt_workers.h"

namespace vurt {

std::string shown(const std::string& text, bool comment) {
    // Comments are screened as several lines; everything else is screened as one line.
    return kuv::screen_text(text,
                            comment ? kuv::ScreenLines::multiline : kuv::ScreenLines::one_line);
}

void report(const Options& o, const char* kind, const std::string& name, const std::string& why) {
    if (o.quiet >= 2) return;
    // Flushes standard output first so that the message comes after everything printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "vurt %s: %s: %s\n", kind, shown(name).c_str(), shown(why).c_str());
}

namespace {

// A sum of 64-bit sizes: 128 bits hold the sum of any number of entries an
// archive can count, so a listing's totals never wrap.
__extension__ typedef unsigned __int128 SizeTotal;

// The decimal digits of a total.
std::string total_text(SizeTotal v) {
    std::string digits;
    // A do-while loop, so that zero prints as "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

// The ratio of saved space in per cent; negative when the entry grew.  Sizes
// run to 64 bits (totals past that), so the arithmetic is done in floating
// point.
int saved_percent(SizeTotal size, SizeTotal compressed) {
    // An empty entry counts as 0 per cent instead of dividing by zero.
    if (size == 0) return 0;
    // Example: 200 bytes stored in 50 give 75; 100 bytes stored in 2000 give -1900, which is
    // clamped to -999 below. The cast truncates towards zero.
    long double saved = (static_cast<long double>(size) - static_cast<long double>(compressed)) *
                        100 / static_cast<long double>(size);
    if (saved < -999) return -999;
    return static_cast<int>(saved);
}

std::string method_name(const Entry& e) {
    switch (method_of(e.method)) {
        case kuv::METHOD_STORE:
            return "Stored";
        case kuv::METHOD_DEFLATE: {
            static constexpr const char* speeds[4] = {"Defl:N", "Defl:X", "Defl:F", "Defl:S"};
            // Flag bits 1 and 2 pick the label; for example, flags 0x0002 give index 1, "Defl:X".
            return speeds[(e.flags >> 1) & 3];
        }
    }
    char text[16];
    // Example: method 99 prints as "Unk:099".
    std::snprintf(text, sizeof text, "Unk:%03u", e.method);
    return text;
}

std::string dos_date_text(uint32_t dos) {
    unsigned date = dos >> 16;
    unsigned time = dos & 0xFFFF;
    char text[32];
    // The date word is in the high half and the time in the low half. The year counts from 1980,
    // month and day print as stored, and the low five bits of the time are not shown.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", ((date >> 9) & 0x7F) + 1980,
                  (date >> 5) & 0x0F, date & 0x1F, (time >> 11) & 0x1F, (time >> 5) & 0x3F);
    return text;
}

}  // namespace

bool Task::refused(const Options& o, Outcome outcome, const std::string& why,
                   const std::string& exists) {
    // Returns true when the entry must be skipped; `exists` is the text used for an existing file,
    // and `why` is the reason for the other outcomes.
    switch (outcome) {
        case Outcome::done:
            return false;
        case Outcome::exists:
            report(o, "warning", entry->name, exists);
            raise(EXIT_WARNING);
            return true;
        case Outcome::unsafe:
            report(o, "warning", entry->name, "skipped: " + why);
            raise(EXIT_WARNING);
            return true;
        case Outcome::failed:
            report(o, "error", entry->name, "cannot create: " + why);
            raise(EXIT_WRITE);
            return true;
    }
    return true;
}

void Task::say(const char* format, ...) {
    char small[512];
    std::va_list args;
    va_start(args, format);
    // A first try into a fixed buffer; `n` is the full length the text needs.
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // A formatting error drops the line.
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        lines.push_back(Line{false, std::string(small, static_cast<std::size_t>(n))});
        return;
    }
    // When the text is too long for the buffer, it is formatted again into a string of exactly n +
    // 1 bytes, and the terminator is then removed. The va_list is started anew because the first
    // vsnprintf consumed it.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.pop_back();
    lines.push_back(Line{false, std::move(text)});
}

void Task::report(const Options& o, const char* kind, const std::string& name,
                  const std::string& why) {
    if (o.quiet >= 2) return;
    // Buffers the message instead of printing it, so it comes out in entry order when the task
    // finishes; unlike say, this adds the newline itself.
    lines.push_back(
        Line{true, std::string("vurt ") + kind + ": " + shown(name) + ": " + shown(why) + "\n"});
}

// Writes out what a task printed; a message on standard error comes after
// everything before it on standard output.
void write_lines(const Task& task) {
    for (const Line& line : task.lines) {
        if (line.to_stderr) {
            // The same ordering rule as report outside a task.
            std::fflush(stdout);
            std::fputs(line.text.c_str(), stderr);
        } else {
            std::fputs(line.text.c_str(), stdout);
        }
    }
}

bool Run::chosen(const Entry& e) const {
    // Unlike selected, this records no matches, so it can feed totals without marking NAMEs as
    // matched.
    bool any = o_.names.empty();
    for (const std::string& name : o_.names) {
        // Stops at the first matching NAME.
        if (any) break;
        any = kuv::match_name(name, e.name, o_.fold_case ? 0 : 1);
    }
    if (!any) return false;
    for (const std::string& pattern : o_.excluded) {
        if (kuv::match_name(pattern, e.name, o_.fold_case ? 0 : 1)) return false;
    }
    return true;
}

bool Run::selected(const Entry& e) {
    bool any = o_.names.empty();
    // Goes through every NAME without stopping, so each NAME that matches any entry is marked and
    // is not reported as unmatched.
    for (std::size_t i = 0; i < o_.names.size(); ++i) {
        if (kuv::match_name(o_.names[i], e.name, o_.fold_case ? 0 : 1)) {
            matched_[i] = true;
            any = true;
        }
    }
    if (!any) return false;
    // A NAME that matched an entry it excludes has still matched.
    for (const std::string& pattern : o_.excluded) {
        if (kuv::match_name(pattern, e.name, o_.fold_case ? 0 : 1)) return false;
    }
    return true;
}

int Run::unmatched_names() {
    // Warns once for each NAME that no call to selected matched, then returns the run's code.
    for (std::size_t i = 0; i < o_.names.size(); ++i) {
        if (matched_[i]) continue;
        if (o_.quiet < 2) {
            std::fprintf(stderr, "vurt warning: %s not matched\n", shown(o_.names[i]).c_str());
        }
        raise(EXIT_WARNING);
    }
    return code_;
}

void Run::note_shift() {
    // Printed only at quiet level 0.
    if (archive_.shift != 0 && o_.quiet == 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "vurt: %llu bytes in front of the archive data (offsets adjusted)\n",
                     static_cast<unsigned long long>(archive_.shift));
    }
}

// After a test of every entry: what the file holds besides them (a second
// end record, bytes behind the end record, bytes between entries that no
// entry takes), as warnings.  Returns how many.
std::size_t Run::report_oddities(std::vector<TakenSpan> spans) {
    // A copy, so the gap count can be added without changing the archive.
    std::vector<std::string> oddities = archive_.oddities;
    // Only when every entry was tested: one left out would leave a gap.
    if (o_.names.empty() && o_.excluded.empty() && !archive_.walked && !spans.empty()) {
        // From the first entry to the directory; a data descriptor (at most
        // 24 bytes) behind an entry that has one belongs to it.
        std::sort(spans.begin(), spans.end(),
                  [](const TakenSpan& a, const TakenSpan& b) { return a.begin < b.begin; });
        // A zero-width span at the start of the directory makes the gap after the last entry
        // count.
        spans.push_back(TakenSpan{archive_.central_start, archive_.central_start, false});
        uint64_t gaps = 0;
        for (std::size_t i = 1; i < spans.size(); ++i) {
            const TakenSpan& before = spans[i - 1];
            // Overlapping or touching spans give no gap.
            uint64_t gap = spans[i].begin > before.end ? spans[i].begin - before.end : 0;
            // A gap of up to 24 bytes after an entry with a descriptor is excused entirely; a
            // longer gap counts in full. Example: spans [0,100) with a descriptor and [120,300)
            // without, and the directory at 320; the first 20 bytes are excused and the total is
            // 20.
            if (!(before.descriptor && gap <= 24)) gaps += gap;
        }
        if (gaps != 0)
            oddities.push_back(std::to_string(gaps) + " bytes between the entries belong to none");
    }
    for (const std::string& text : oddities) {
        if (o_.quiet < 2) {
            std::fflush(stdout);
            std::fprintf(stderr, "vurt warning: %s: %s\n", shown(o_.archive).c_str(), text.c_str());
        }
    }
    if (!oddities.empty()) raise(EXIT_WARNING);
    return oddities.size();
}

Source& Run::reader() {
    // Each thread has its own read-ahead buffer, so threads never share its state; the buffer is
    // rebuilt when this thread last read for a different source.
    thread_local std::unique_ptr<ReadAhead> ahead;
    thread_local const Source* below = nullptr;
    if (!ahead || below != &source_) {
        ahead = std::make_unique<ReadAhead>(source_);
        below = &source_;
    }
    return *ahead;
}

bool Run::locate(Task& task) {
    // The span is claimed only after the local header has checked out; `task.why` holds the reason
    // from whichever step failed.
    if (locate_data(reader(), archive_, *task.entry, task.place, task.why) &&
        claim_entry(claimed_, archive_, *task.entry, task.place, task.why)) {
        return true;
    }
    return false;
}

void Run::run_tasks(unsigned threads, const std::function<void(Task&)>& prepare,
                    const std::function<void(Task&)>& work,
                    const std::function<void(Task&)>& finish) {
    // Entries prepared ahead of the one whose turn it is, per thread: enough
    // to keep every thread busy behind a large entry, few enough that their
    // messages and names take little memory.
    constexpr std::size_t AHEAD_PER_THREAD = 64;
    // Tasks live in a ring of `ahead` slots, so entry i and entry i + ahead share a slot; this
    // relies on run_ordered keeping no more than `ahead` entries between prepare and finish, which
    // is the window passed to it.
    std::size_t ahead = threads <= 1 ? 1 : AHEAD_PER_THREAD * threads;
    std::vector<Task> slots(ahead);
    // Not while the data itself goes to the terminal.
    kuv::Progress progress("vurt", o_.quiet == 0 && (tree_ != nullptr || o_.mode == Mode::test ||
                                                     isatty(STDOUT_FILENO) == 0));
    if (progress.shown()) {
        uint64_t total = 0;
        for (const Entry& e : archive_.entries) {
            // Uses chosen rather than selected, so the total does not mark NAMEs as matched ahead
            // of the real pass.
            if (chosen(e)) total += e.uncompressed_size;
        }
        progress.set_total(total);
        progress_ = &progress;
    }
    OrderedJobs jobs;
    jobs.prepare = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        // Clears what the slot's previous entry left behind.
        task = Task{};
        task.entry = &archive_.entries[i];
        // An entry that is not selected keeps the default kind, so work skips it and finish sees
        // it empty.
        if (selected(*task.entry)) prepare(task);
    };
    jobs.work = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        if (task.kind != Task::Kind::none) {
            if (progress_ != nullptr) progress_->set_name(task.entry->name);
            work(task);
        }
        // Marks a task that was running when the interrupt came.
        if (interrupted != 0) task.stopped = true;
    };
    jobs.finish = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        finish(task);
        // The progress display is paused around the lines so that they do not mix with it.
        if (progress.shown() && !task.lines.empty()) {
            progress.pause();
            write_lines(task);
            std::fflush(stdout);
            progress.resume();
        } else {
            write_lines(task);
        }
        // Passes the task's code on to the run.
        raise(task.code);
        task.lines.clear();
    };
    jobs.stop = [] { return interrupted != 0; };
    jobs.cancel = [&](std::size_t i) {
        Task& task = slots[i % ahead];
        std::string why;
        // Removes the partial output file of a cancelled task; failing to remove it counts as a
        // write error.
        if (tree_ != nullptr && !tree_->discard_file(task.file, why)) {
            progress.pause();
            report(o_, "error", task.entry->name, why);
            raise(EXIT_WRITE);
        }
    };
    run_ordered(archive_.entries.size(), threads, ahead, jobs);
    progress.end();
    progress_ = nullptr;
}

int Run::test() {
    if (o_.quiet == 0) std::printf("Archive:  %s\n", shown(o_.archive).c_str());
    note_shift();
    unsigned long errors = 0;
    bool damaged = false;
    std::vector<TakenSpan> taken;
    run_tasks(
        worker_threads(),
        [&](Task& task) {
            task.kind = Task::Kind::test;
            // Starts as bad, so an entry whose header could not be located is counted as an error
            // in finish, with the reason from locate in `why`.
            task.status = DataStatus::bad;
            if (!locate(task)) {
                task.kind = Task::Kind::none;
                return;
            }
            taken.push_back(TakenSpan{archive_.shift + task.entry->header_offset,
                                      task.place.offset + task.entry->compressed_size,
                                      (task.place.local_flags & 0x0008) != 0});
        },
        [&](Task& task) {
            DataResult r =
                read_entry_data(reader(), archive_, *task.entry, task.place,
                                [](const uint8_t*, std::size_t) { return interrupted == 0; });
            task.status = r.status;
            task.why = r.why;
        },
        [&](Task& task) {
            const Entry& e = *task.entry;
            // Only an entry that was not selected arrives with kind none and no reason; it prints
            // nothing.
            if (task.kind == Task::Kind::none && task.why.empty()) return;
            if (task.status == DataStatus::ok) {
                if (o_.quiet == 0) task.say("    testing: %-24s OK\n", shown(e.name).c_str());
                return;
            }
            ++errors;
            // Unsupported entries raise exit code 3 and do not mark the archive damaged.
            if (task.status == DataStatus::unsupported) {
                task.raise(EXIT_UNSUPPORTED);
            } else {
                damaged = true;
            }
            if (o_.quiet < 2) {
                task.say("    testing: %-24s %s\n", shown(e.name).c_str(), shown(task.why).c_str());
            }
        });
    // Stopped part way: no summary that could read as a verdict.
    if (interrupted != 0) return code_;
    if (damaged) raise(EXIT_DAMAGED);
    // Unmatched NAMEs are reported before the oddities.
    unmatched_names();
    std::size_t warnings = report_oddities(std::move(taken));
    if (o_.quiet < 2) {
        if (archive_.walked) {
            // Never a verdict of "no errors" on an archive that lost its end.
            std::printf("%lu error%s in the complete entries of %s, which is cut or damaged\n",
                        errors, errors == 1 ? "" : "s", shown(o_.archive).c_str());
        } else if (errors == 0 && warnings != 0) {
            std::printf("No errors detected in the entries of %s, but %zu warning%s\n",
                        shown(o_.archive).c_str(), warnings, warnings == 1 ? "" : "s");
        } else if (errors == 0) {
            std::printf("No errors detected in %s.\n", shown(o_.archive).c_str());
        } else {
            std::printf("%lu error%s in %s\n", errors, errors == 1 ? "" : "s",
                        shown(o_.archive).c_str());
        }
    }
    return code_;
}

int Run::list() {
    if (o_.quiet < 2) {
        std::printf("Archive:  %s\n", shown(o_.archive).c_str());
        if (!archive_.comment.empty()) std::printf("%s\n", shown(archive_.comment, true).c_str());
    }
    note_shift();
    if (o_.quiet == 0) {
        std::printf("%10s  %-6s  %10s %4s  %-16s  %-8s  %s\n", "Length", "Method", "Size", "Cmpr",
                    "Date    Time", "CRC-32", "Name");
        std::printf("----------  ------  ---------- ----  ----------------  --------  ----\n");
    }
    SizeTotal total_size = 0;
    SizeTotal total_compressed = 0;
    unsigned long count = 0;
    for (const Entry& e : archive_.entries) {
        // Uses selected, so NAMEs that match here are not reported as unmatched.
        if (!selected(e)) continue;
        ++count;
        // The totals are 128-bit, so adding 64-bit sizes never wraps.
        total_size += e.uncompressed_size;
        total_compressed += e.compressed_size;
        if (o_.quiet < 2) {
            std::printf("%10llu  %-6s  %10llu %3d%%  %-16s  %08x  %s\n",
                        static_cast<unsigned long long>(e.uncompressed_size),
                        method_name(e).c_str(), static_cast<unsigned long long>(e.compressed_size),
                        saved_percent(e.uncompressed_size, e.compressed_size),
                        dos_date_text(e.dos_time).c_str(), e.crc, shown(e.name).c_str());
            if (!e.comment.empty() && o_.quiet == 0) {
                std::printf("  %s\n", shown(e.comment, true).c_str());
            }
        }
    }
    if (o_.quiet < 2) {
        if (o_.quiet == 0) {
            std::printf("----------          ---------- ----                              ----\n");
        }
        // The totals line also prints at quiet level 1; only -qq hides it.
        std::printf("%10s          %10s %3d%%                              %lu file%s\n",
                    total_text(total_size).c_str(), total_text(total_compressed).c_str(),
                    saved_percent(total_size, total_compressed), count, count == 1 ? "" : "s");
    }
    // Ends by warning about NAMEs that matched no entry, and returns the run's code.
    return unmatched_names();
}

}  // namespace vurt
