// The ordered job runner: a queue of prepared jobs taken by the workers in
// order, and the calling thread waiting for the oldest one to finish it.
#include "vurt/vurt_workers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vurt {

namespace {

constexpr unsigned DEFAULT_THREADS_MAX = 8;
constexpr unsigned THREADS_MAX = 64;
// How often the waiting thread looks whether to stop.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

}  // namespace

unsigned worker_threads() {
    const char* text = std::getenv("KUV_THREADS");
    if (text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        unsigned long n = std::strtoul(text, &end, 10);
        if (*end == '\0' && n >= 1) return n > THREADS_MAX ? THREADS_MAX : static_cast<unsigned>(n);
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) return 1;
    return cpus > static_cast<long>(DEFAULT_THREADS_MAX) ? DEFAULT_THREADS_MAX
                                                         : static_cast<unsigned>(cpus);
}

namespace {

// The jobs one after the other on the calling thread.
void run_in_turn(std::size_t count, const OrderedJobs& jobs) {
    for (std::size_t i = 0; i < count; ++i) {
        if (jobs.stop()) return;
        jobs.prepare(i);
        jobs.work(i);
        if (jobs.stop()) {
            jobs.cancel(i);
            return;
        }
        jobs.finish(i);
    }
}

// The workers leave the signals that ask to stop to the calling thread,
// which watches for them.  Signals a call of their own raises stay theirs.
// Returns the mask to put back once they are started.
sigset_t block_stop_signals() {
    sigset_t all;
    sigset_t old;
    sigemptyset(&all);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    return old;
}

}  // namespace

void run_ordered(std::size_t count, unsigned threads, std::size_t ahead, const OrderedJobs& jobs) {
    if (threads <= 1 || count <= 1) {
        run_in_turn(count, jobs);
        return;
    }
    if (ahead < 1) ahead = 1;
    std::mutex mutex;
    std::condition_variable queued;    // a job to take, or the end
    std::condition_variable finished;  // a job done
    std::deque<std::size_t> queue;
    std::vector<char> done(ahead, 0);
    bool closing = false;
    // The job the calling thread waits for: only its end wakes it.
    std::size_t awaited = 0;

    sigset_t old = block_stop_signals();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (;;) {
                std::size_t i = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    queued.wait(lock, [&] { return !queue.empty() || closing; });
                    if (queue.empty()) return;
                    i = queue.front();
                    queue.pop_front();
                }
                jobs.work(i);
                bool wake = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done[i % ahead] = 1;
                    wake = i == awaited;
                }
                if (wake) finished.notify_one();
            }
        });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::size_t prepared = 0;
    std::size_t next = 0;
    while (next < count) {
        if (jobs.stop()) break;
        while (prepared < count && prepared < next + ahead) {
            jobs.prepare(prepared);
            {
                std::lock_guard<std::mutex> lock(mutex);
                done[prepared % ahead] = 0;
                queue.push_back(prepared);
            }
            queued.notify_one();
            ++prepared;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            awaited = next;
            if (!finished.wait_for(lock, POLL_INTERVAL, [&] { return done[next % ahead] != 0; })) {
                continue;
            }
        }
        if (jobs.stop()) break;
        jobs.finish(next);
        ++next;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        queue.clear();
    }
    queued.notify_all();
    for (std::thread& worker : workers) worker.join();
    for (; next < prepared; ++next) jobs.cancel(next);
}

}  // namespace vurt
