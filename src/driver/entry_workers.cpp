// Worker threads that examine, read and compress entries ahead of their turn,
// and the ordered hand-back to the main thread that writes them.
//
// Each entry is a Job.  Its worker records what compress_entry would have
// done on its own: the outcome of examining and opening the input, then the
// data in the very pieces the engine or the store loop wrote (the main
// thread writes them with the same calls, so even a failing write falls at
// the same byte), the progress dots between them, and the failure that ended
// the entry, if one did (fatal_error is diverted on a worker thread).  The
// main thread replays all of it in entry order, so it meets every message
// and every failure where a one-thread run would.
//
// A worker gathers pieces into chunks and hands a chunk over when it is full.
// Chunks of entries that are not yet being written count against a budget;
// a worker that would pass it waits.  The entry being written always has
// room for HEAD_ALLOWANCE bytes of its own, so it streams whatever the
// others hold, and no wait can last for ever: the entry being written is
// always with a worker or finished, since workers take entries in order.
#include "driver/entry_workers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/record_layout.h"
#include "common/errors.h"

namespace kuv {

#ifndef SMALL_MEM

namespace {

// Pieces are handed over in chunks of about this size: the lock is taken
// rarely, and a chunk is small against the budget.
constexpr std::size_t CHUNK_SIZE = 64 * 1024;
// Data made ahead of its turn, per worker; a worker that would pass the
// pool's total waits.
constexpr std::size_t BUDGET_PER_WORKER = std::size_t{8} << 20;
// What the entry being written may hold besides the budget: enough to keep
// its worker busy while the main thread writes.
constexpr std::size_t HEAD_ALLOWANCE = std::size_t{1} << 20;
static_assert(CHUNK_SIZE <= HEAD_ALLOWANCE && HEAD_ALLOWANCE <= BUDGET_PER_WORKER,
              "a chunk fits the allowance, the allowance the budget");
// Entries a worker may take ahead of the one being written, per worker: the
// jobs (and the files they examine and open) stay few whatever the count of
// entries.
constexpr std::size_t LOOKAHEAD_PER_WORKER = 32;
// The pool starts once the entries the main thread deflated hold this much
// input in all and on average: below that, handing each entry to a thread
// and back costs more than the thread saves.
constexpr uint64_t POOL_START_BYTES = 256 * 1024;
constexpr uint64_t POOL_START_AVERAGE = 1024;
// How often the waiting main thread looks at the interrupt flag, and how
// often a stopping one nudges a worker out of a blocked read.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// One write of the entry's data, and the dots that followed it.
struct Piece {
    uint32_t length = 0;
    uint32_t dots = 0;
};

struct Chunk {
    std::vector<uint8_t> bytes;
    std::vector<Piece> pieces;
};

// What fatal_error was called with on a worker thread.
struct WorkerFailure {
    int code = 0;
    bool has_detail = false;
    std::string detail;
    int error_number = 0;
};

// Thrown in a worker when the pool stops: its entry is dropped.
struct Stopped {};

[[noreturn]] void divert_fatal(int code, const std::string_view* detail, int error_number) {
    throw WorkerFailure{code, detail != nullptr, detail != nullptr ? std::string(*detail) : "",
                        error_number};
}

// Raises a worker's failure on the main thread, as the worker met it.
[[noreturn]] void raise_failure(WorkerFailure failure) {
    errno = failure.error_number;
    if (failure.has_detail) fatal_error(failure.code, failure.detail);
    fatal_error(failure.code);
}

// The signal that interrupts a stopping worker's blocked read; its handler
// does nothing, the read returns EINTR and the reader looks at the stop flag.
int kick_signal() {
    return SIGRTMIN;
}

extern "C" void on_kick(int) {}

}  // namespace

class EntryWorkers::Pool {
  public:
    class Job;

    Pool(const EntryContext& context, ThreadBudget& parse_threads, std::size_t count, Feed feed,
         unsigned threads);
    ~Pool() { stop(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] bool running() const { return !threads_.empty(); }
    WorkerEntry& next(const ArchiveEntry& entry);
    void done();
    void stop();

  private:
    void work();
    Job* take();
    // Makes the jobs of the window that starts at head_.  Holds mutex_.
    void create_jobs();
    // Waits on the main thread until `ready` holds, acting on an interrupt
    // meanwhile.  `lock` holds mutex_.
    template <class Ready>
    void wait_for_worker(std::unique_lock<std::mutex>& lock, Ready ready);

    std::mutex mutex_;
    std::condition_variable worker_cv_;  // room in the budget, or stop
    std::condition_variable writer_cv_;  // a job's progress, or a worker ended
    // Gives the entries, made into jobs as the window below moves along them.
    Feed feed_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::size_t created_ = 0;            // jobs made so far
    std::size_t lookahead_ = 0;          // jobs made past the one being written
    std::size_t next_job_ = 0;           // the next job a worker takes
    std::size_t head_ = 0;               // the job being written
    std::size_t take_limit_ = SIZE_MAX;  // jobs from here on are not taken
    std::size_t buffered_ = 0;           // bytes of chunks handed over, not yet written
    std::size_t budget_ = 0;
    std::atomic<bool> stop_{false};
    const EntryContext& context_;
    ThreadBudget& parse_threads_;
    unsigned running_ = 0;  // workers that have not ended
    std::vector<std::thread> threads_;
    sigset_t saved_mask_{};
    struct sigaction saved_kick_ {};
};

class EntryWorkers::Pool::Job final : public WorkerEntry, public DataRecorder {
  public:
    Job(Pool& pool, std::size_t index, ArchiveEntry entry)
        : pool_(pool), index_(index), entry_(std::move(entry)) {}

    const ArchiveEntry& entry() const { return entry_; }

    // Worker side: makes the entry's data and hands it over.
    void run(EntryMaker& maker) {
        std::optional<WorkerFailure> failure;
        try {
            maker.make(entry_, *this, made_);
        } catch (WorkerFailure& f) {
            failure = std::move(f);
        } catch (const std::bad_alloc&) {
            failure = WorkerFailure{E_NO_MEMORY, true, "out of memory", ENOMEM};
        }
        if (pool_.stop_) throw Stopped{};
        std::unique_lock lock(pool_.mutex_);
        // The last chunk and the end go over together: a small entry wakes
        // the main thread once.
        hand_over(lock);
        failure_ = std::move(failure);
        finished_ = true;
        // The run ends at this entry: nothing after it is needed.
        if (failure_ && index_ + 1 < pool_.take_limit_) pool_.take_limit_ = index_ + 1;
        // Under the lock: once finished_ is seen, the job may be gone.  The
        // main thread waits for no job but the one it writes.
        if (index_ == pool_.head_) pool_.writer_cv_.notify_all();
        // A failure ends the window: idle workers stop waiting for jobs.
        if (failure_) pool_.worker_cv_.notify_all();
    }

    // The main thread waits for the entry's first data or its end, not for
    // the examination alone (see take_source), so this wakes no one.
    void opened(int code, int error_number, const EntryFacts& facts) override {
        std::lock_guard lock(pool_.mutex_);
        open_code_ = code;
        open_errno_ = error_number;
        facts_ = facts;
        opened_ = true;
    }

    bool write(const uint8_t* data, std::size_t size) override {
        assert(size <= UINT32_MAX && "the engine writes at most a block at a time");
        if (building_.bytes.capacity() == 0) building_.bytes.reserve(CHUNK_SIZE);
        building_.bytes.insert(building_.bytes.end(), data, data + size);
        building_.pieces.push_back(Piece{static_cast<uint32_t>(size), 0});
        if (building_.bytes.size() >= CHUNK_SIZE) publish();
        return true;
    }

    bool is_seekable() override { return pool_.context_.output_seekable; }

    void add_dot() override {
        if (building_.pieces.empty()) building_.pieces.push_back(Piece{});
        ++building_.pieces.back().dots;
    }

    // Main thread side.
    int take_source(EntryFacts& facts) override {
        std::unique_lock lock(pool_.mutex_);
        // Data or the end come after the examination; waiting for them
        // rather than for it saves a wake-up per entry.
        pool_.wait_for_worker(lock, [this] { return !ready_.empty() || finished_; });
        if (!opened_) {
            assert(failure_ && "a job ends before its input is examined only by a failure");
            WorkerFailure failure = *failure_;
            lock.unlock();
            raise_failure(std::move(failure));
        }
        facts = facts_;
        const int code = open_code_;
        const int error_number = open_errno_;
        lock.unlock();
        errno = error_number;
        return code;
    }

    bool next_piece(const uint8_t*& data, uint32_t& length, uint32_t& dots) override {
        if (piece_ == current_.pieces.size()) {
            std::unique_lock lock(pool_.mutex_);
            release_current(lock);
            pool_.wait_for_worker(lock, [this] { return !ready_.empty() || finished_; });
            if (ready_.empty()) {
                if (failure_) {
                    WorkerFailure failure = *failure_;
                    lock.unlock();
                    raise_failure(std::move(failure));
                }
                return false;
            }
            current_ = std::move(ready_.front());
            ready_.pop_front();
            ready_bytes_ -= current_.bytes.size();
            piece_ = 0;
            offset_ = 0;
        }
        const Piece& piece = current_.pieces[piece_++];
        data = current_.bytes.data() + offset_;
        length = piece.length;
        dots = piece.dots;
        offset_ += piece.length;
        return true;
    }

    const MadeData& made() override {
        std::unique_lock lock(pool_.mutex_);
        pool_.wait_for_worker(lock, [this] { return finished_; });
        if (failure_) {
            WorkerFailure failure = *failure_;
            lock.unlock();
            raise_failure(std::move(failure));
        }
        return made_;
    }

    bool whole(std::size_t limit) override {
        // The head's worker can hand over HEAD_ALLOWANCE bytes whatever the
        // budget, so the wait always ends.
        if (limit > HEAD_ALLOWANCE) limit = HEAD_ALLOWANCE;
        std::unique_lock lock(pool_.mutex_);
        pool_.wait_for_worker(lock, [&] { return finished_ || ready_bytes_ >= limit; });
        return finished_ && !failure_ && current_.bytes.empty() && current_.pieces.empty();
    }

    // The main thread is done with the job: waits until its worker is too,
    // and gives back what its chunks held.
    void finish_writing(std::unique_lock<std::mutex>& lock) {
        pool_.wait_for_worker(lock, [this] { return finished_; });
        release_current(lock);
        for (const Chunk& chunk : ready_) pool_.buffered_ -= chunk.bytes.size();
        ready_.clear();
        ready_bytes_ = 0;
    }

  private:
    // Hands the chunk being built to the main thread, once there is room.
    void publish() {
        if (building_.pieces.empty()) return;
        std::unique_lock lock(pool_.mutex_);
        hand_over(lock);
        if (index_ == pool_.head_) pool_.writer_cv_.notify_all();
    }

    // publish() under the pool's mutex, held by `lock`, without the wake-up.
    void hand_over(std::unique_lock<std::mutex>& lock) {
        if (building_.pieces.empty()) return;
        const std::size_t size = building_.bytes.size();
        pool_.worker_cv_.wait(lock, [&] {
            return pool_.stop_ || (index_ == pool_.head_ && ready_bytes_ < HEAD_ALLOWANCE) ||
                   pool_.buffered_ + size <= pool_.budget_ || pool_.buffered_ == 0;
        });
        if (pool_.stop_) throw Stopped{};
        pool_.buffered_ += size;
        ready_bytes_ += size;
        ready_.push_back(std::move(building_));
        building_ = Chunk{};
    }

    // Gives the budget back for the chunk just written.  `lock` holds the
    // pool's mutex.
    void release_current(std::unique_lock<std::mutex>&) {
        if (current_.bytes.empty() && current_.pieces.empty()) return;
        pool_.buffered_ -= current_.bytes.size();
        current_ = Chunk{};
        piece_ = 0;
        offset_ = 0;
        pool_.worker_cv_.notify_all();
    }

    Pool& pool_;
    const std::size_t index_;
    const ArchiveEntry entry_;

    // The worker's; the main thread reads made_ once finished_ is set.
    Chunk building_;
    MadeData made_;

    // Shared, under the pool's mutex.
    bool opened_ = false;
    bool finished_ = false;
    int open_code_ = E_OK;
    int open_errno_ = 0;
    EntryFacts facts_;
    std::deque<Chunk> ready_;
    std::size_t ready_bytes_ = 0;
    std::optional<WorkerFailure> failure_;

    // The main thread's.
    Chunk current_;
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;
};

EntryWorkers::Pool::Pool(const EntryContext& context, ThreadBudget& parse_threads,
                         std::size_t count, Feed feed, unsigned threads)
    : feed_(std::move(feed)),
      budget_(threads * BUDGET_PER_WORKER),
      context_(context),
      parse_threads_(parse_threads) {
    jobs_.resize(count);
    lookahead_ = threads * LOOKAHEAD_PER_WORKER;
    create_jobs();

    struct sigaction kick {};
    kick.sa_handler = on_kick;
    sigemptyset(&kick.sa_mask);
    kick.sa_flags = 0;  // no SA_RESTART: the blocked read must return
    sigaction(kick_signal(), &kick, &saved_kick_);

    // The workers are born with the run's signals blocked, so the main
    // thread handles them all; only the kick reaches a worker.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, kick_signal()}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
        std::lock_guard lock(mutex_);
        ++running_;
    }
    // The main thread keeps the kick blocked while workers run: a stray one
    // must not cut its own reads and writes short.
    sigset_t main_mask = saved_mask_;
    sigaddset(&main_mask, kick_signal());
    pthread_sigmask(SIG_SETMASK, &main_mask, nullptr);
    if (threads_.empty()) {
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(kick_signal(), &saved_kick_, nullptr);
    }
}

void EntryWorkers::Pool::work() {
    set_thread_fatal_diverter(&divert_fatal, &stop_);
    sigset_t kick;
    sigemptyset(&kick);
    sigaddset(&kick, kick_signal());
    pthread_sigmask(SIG_UNBLOCK, &kick, nullptr);
    {
        EntryMaker maker(context_, &parse_threads_);
        try {
            while (Job* job = take()) job->run(maker);
        } catch (const Stopped&) {
            // The run is ending; the entry is dropped.
        }
    }
    set_thread_fatal_diverter(nullptr, nullptr);
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    writer_cv_.notify_all();
}

EntryWorkers::Pool::Job* EntryWorkers::Pool::take() {
    std::unique_lock lock(mutex_);
    worker_cv_.wait(lock, [this] {
        return stop_ || next_job_ < created_ || next_job_ >= jobs_.size() ||
               next_job_ >= take_limit_;
    });
    if (stop_ || next_job_ >= created_ || next_job_ >= take_limit_) return nullptr;
    return jobs_[next_job_++].get();
}

void EntryWorkers::Pool::create_jobs() {
    while (created_ < jobs_.size() && created_ < head_ + lookahead_) {
        jobs_[created_] = std::make_unique<Job>(*this, created_, feed_());
        ++created_;
    }
}

template <class Ready>
void EntryWorkers::Pool::wait_for_worker(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        writer_cv_.wait_for(lock, POLL_INTERVAL);
        if (interrupt_pending()) {
            lock.unlock();
            check_interrupt();
            lock.lock();
        }
    }
}

WorkerEntry& EntryWorkers::Pool::next(const ArchiveEntry& entry) {
    if (head_ >= jobs_.size() || !jobs_[head_]) internal_error("entries out of order");
    Job& job = *jobs_[head_];
    assert(job.entry().disk_name() == entry.disk_name() &&
           "entries are written in the order listed");
    (void)entry;
    return job;
}

void EntryWorkers::Pool::done() {
    {
        std::unique_lock lock(mutex_);
        jobs_[head_]->finish_writing(lock);
        ++head_;
        create_jobs();
    }
    worker_cv_.notify_all();
    jobs_[head_ - 1].reset();
}

void EntryWorkers::Pool::stop() {
    if (threads_.empty()) return;
    stop_ = true;
    {
        // Taken and released so that no worker misses the flag between its
        // test and its wait.
        std::lock_guard lock(mutex_);
    }
    worker_cv_.notify_all();
    std::unique_lock lock(mutex_);
    while (running_ > 0) {
        // A worker may sit in a read that only a signal ends (a FIFO, a
        // terminal): nudge them all until every one has ended.
        for (std::thread& t : threads_) pthread_kill(t.native_handle(), kick_signal());
        writer_cv_.wait_for(lock, POLL_INTERVAL, [this] { return running_ == 0; });
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(kick_signal(), &saved_kick_, nullptr);
}

EntryWorkers::EntryWorkers() = default;

EntryWorkers::~EntryWorkers() {
    stop();
}

void EntryWorkers::start(const EntryContext& context, ThreadBudget& parse_threads,
                         std::size_t count, Feed feed, unsigned threads) {
    if (threads < 2 || count == 0) return;
    waiting_ = std::make_unique<Waiting>();
    waiting_->context = &context;
    waiting_->parse_threads = &parse_threads;
    waiting_->feed = std::move(feed);
    waiting_->count = count;
    waiting_->threads = threads;
    // Fed one ahead, while the caller still holds the entry in its lists.
    waiting_->ahead = &waiting_->feed();
    if (compression_threads_chosen()) start_pool();
}

bool EntryWorkers::active() const {
    return waiting_ != nullptr || (pool_ != nullptr && pool_->running());
}

WorkerEntry* EntryWorkers::next(const ArchiveEntry& entry) {
    if (pool_) return &pool_->next(entry);
    assert(waiting_->ahead->disk_name() == entry.disk_name() &&
           "entries are written in the order listed");
    (void)entry;
    return nullptr;
}

void EntryWorkers::done(const ArchiveEntry& entry) {
    if (pool_) {
        pool_->done();
        return;
    }
    Waiting& w = *waiting_;
    ++w.taken;
    if (entry.compression_method == METHOD_DEFLATE) {
        ++w.deflated;
        w.deflated_bytes += entry.uncompressed_size;
    }
    const std::size_t left = w.count - w.taken;
    if (left == 0) {
        waiting_.reset();
        return;
    }
    w.ahead = &w.feed();
    if (w.deflated_bytes >= POOL_START_BYTES &&
        w.deflated_bytes >= POOL_START_AVERAGE * static_cast<uint64_t>(w.deflated)) {
        start_pool();
    }
}

void EntryWorkers::start_pool() {
    const std::size_t left = waiting_->count - waiting_->taken;
    const unsigned threads =
        left < waiting_->threads ? static_cast<unsigned>(left) : waiting_->threads;
    std::unique_ptr<Waiting> started = std::move(waiting_);
    // The pool's first entry is the one already fed.
    Feed feed = [first = started->ahead,
                 rest = std::move(started->feed)]() mutable -> const ArchiveEntry& {
        if (first != nullptr) {
            const ArchiveEntry& e = *first;
            first = nullptr;
            return e;
        }
        return rest();
    };
    pool_ = std::make_unique<Pool>(*started->context, *started->parse_threads, left,
                                   std::move(feed), threads);
    if (!pool_->running()) pool_.reset();  // no thread: the rest on the main thread
}

void EntryWorkers::stop() {
    waiting_.reset();
    if (pool_) pool_->stop();
}

#else  // SMALL_MEM: one thread, no workers

class EntryWorkers::Pool {};

EntryWorkers::EntryWorkers() = default;
EntryWorkers::~EntryWorkers() = default;

void EntryWorkers::start(const EntryContext&, ThreadBudget&, std::size_t, Feed, unsigned) {}

bool EntryWorkers::active() const {
    return false;
}

WorkerEntry* EntryWorkers::next(const ArchiveEntry&) {
    internal_error("no workers in this build");
}

void EntryWorkers::done(const ArchiveEntry&) {}

void EntryWorkers::stop() {}

#endif

}  // namespace kuv
