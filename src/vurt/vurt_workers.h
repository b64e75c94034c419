// Running the entries of an archive on several threads while everything the
// user sees stays in entry order: each entry is prepared on the calling
// thread in order, worked on by any thread, and finished (its messages
// written, its exit code taken) on the calling thread in order again.
#pragma once

#include <cstddef>
#include <functional>

namespace vurt {

// How many threads work on entries: KUV_THREADS when it holds a number from
// 1 up (at most 64), else the online processors, at most 8.
[[nodiscard]] unsigned worker_threads();

struct OrderedJobs {
    // On the calling thread, in order: sets job i up.
    std::function<void(std::size_t)> prepare;
    // On any thread: does job i.
    std::function<void(std::size_t)> work;
    // On the calling thread, in order, after work(i) returned.
    std::function<void(std::size_t)> finish;
    // Polled on the calling thread: true stops the run before the next job.
    std::function<bool()> stop;
    // On the calling thread, once stopped: undoes job i, prepared and
    // perhaps worked on, but not finished.
    std::function<void(std::size_t)> cancel;
};

// Runs jobs 0 to count-1 on `threads` threads (the calling thread alone when
// 1), with at most `ahead` jobs prepared and not yet finished; a job's slot
// i % ahead is free again once finish(i) returned.  When stop() turns true,
// no further job is prepared or finished; jobs under way run to their end,
// and every job prepared but not finished is cancelled, before this
// returns.
void run_ordered(std::size_t count, unsigned threads, std::size_t ahead, const OrderedJobs& jobs);

}  // namespace vurt
