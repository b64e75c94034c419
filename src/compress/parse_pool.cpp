// The parsing threads of a segmented run.
#include "compress/parse_pool.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace kuv {

ParsePool::ParsePool(unsigned threads, int level, bool shortcuts)
    : level_(level), shortcuts_(shortcuts) {
    // The run's signals go to the thread that reads and writes.  Not the
    // signals a thread raises itself (a fault, a trapped system call):
    // blocked, those kill the process instead of reaching their handler.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        for (unsigned n = 0; n < threads; ++n) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads; with none, the waiting thread parses alone.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ParsePool::~ParsePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ParsePool::submit(Task& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task.done = false;
        queue_.push_back(&task);
    }
    work_ready_.notify_one();
}

void ParsePool::wait(Task& task, MatchFinder& own) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!task.done) {
        if (queue_.empty()) {
            task_done_.wait(lock);
            continue;
        }
        Task* next = queue_.front();
        queue_.pop_front();
        lock.unlock();
        parse(*next, own);
        lock.lock();
    }
}

void ParsePool::work() {
    MatchFinder finder;
    finder.set_search_shortcuts(shortcuts_);
    for (;;) {
        Task* task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = queue_.front();
            queue_.pop_front();
        }
        parse(*task, finder);
    }
}

void ParsePool::parse(Task& task, MatchFinder& finder) {
    const char* detail = nullptr;
    int code = finder.parse_segment(level_, task.data.get(), task.size, task.ends_input, task.parse,
                                    detail);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task.code = code;
        task.detail = detail;
        task.done = true;
    }
    task_done_.notify_all();
}

}  // namespace kuv
