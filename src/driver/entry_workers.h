// Entries compressed ahead of their turn on worker threads and handed back in
// archive order.  The run lists the entries it is going to compress; each
// worker takes the next one, examines and opens its input and compresses it
// with its own EntryMaker into a queue of pieces; the run takes the
// entries back one by one, in the same order, and writes each through
// EntryWriter::compress_entry, which replays the pieces, the progress dots and any failure
// where a one-thread run would have met them.  So the archive, every message
// and the exit code are the same whatever the number of threads.
//
// Workers never print and never exit; they block the signals the run handles,
// so the main thread sees every interrupt.  Memory stays bounded: finished
// data waits in chunks up to a fixed budget per worker, beyond which a worker
// that runs ahead waits; the entry being written streams through a small
// allowance of its own, so a large file never sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "archive/entry.h"
#include "compress/deflater.h"
#include "driver/entry_context.h"
#include "driver/entry_data.h"

namespace kuv {

// How many threads compress entries: KUV_THREADS when it holds a number from
// 1 up (at most 64), else the online processors, at most 8.  Always 1 in the
// small-memory build.
[[nodiscard]] unsigned compression_threads();

// Whether KUV_THREADS chose the count (a count of 2 or more then starts the
// workers at once, whatever the entries; see EntryWorkers::start).
[[nodiscard]] bool compression_threads_chosen();

class EntryWorkers {
  public:
    EntryWorkers();
    ~EntryWorkers();
    EntryWorkers(const EntryWorkers&) = delete;
    EntryWorkers& operator=(const EntryWorkers&) = delete;

    // Gives the next of the entries to compress, in the order compress_entry
    // will be called for them, as the caller holds it; a worker gets a copy.
    // Called on the main thread only, `count` times at most, and only for
    // entries within the workers' window, so never for an entry
    // compress_entry has been called for (the caller may drop those from its
    // lists).  The entry stays valid until compress_entry is called for it.
    using Feed = std::function<const ArchiveEntry&()>;

    // Sets up `threads` workers for the `count` entries that `feed` gives.
    // Each worker makes its entries with an EntryMaker of its own on
    // `context`, which they all read and none changes, parsing large ones on
    // the shared `parse_threads`; both must outlive the workers.  Fewer than two threads, or no
    // entries, set up nothing.
    //
    // With the default count the threads start only once the work pays for
    // them: the main thread compresses the first entries itself, and the
    // workers take over the rest when the entries deflated so far hold
    // enough data, on average and in all (handing an entry to another
    // thread costs more than deflating a few hundred bytes; a tree of empty
    // or tiny files never starts them).  A count set by KUV_THREADS starts
    // them at once.
    void start(const EntryContext& context, ThreadBudget& parse_threads, std::size_t count,
               Feed feed, unsigned threads);

    // True between start() with workers set up and stop().
    [[nodiscard]] bool active() const;

    // The next entry in the order given to start(), to pass to
    // compress_entry; `entry` is that entry (checked in test builds).  Valid
    // until done().  nullptr while the threads have not started: the main
    // thread compresses the entry itself.
    [[nodiscard]] WorkerEntry* next(const ArchiveEntry& entry);

    // The entry next() gave has been written (or given up), as `entry` now
    // says: its memory goes, and the workers may run further ahead, or start.
    void done(const ArchiveEntry& entry);

    // Stops every worker promptly (a blocked read is interrupted) and waits
    // for them; entries not yet written are dropped.  Called once all
    // entries are written, and by the fatal clean-up; safe to call again.
    void stop();

  private:
    class Pool;
    // The workers take over from the entry after the last one written.
    void start_pool();

    std::unique_ptr<Pool> pool_;

    // Set up by start(), until the pool takes over.
    struct Waiting {
        const EntryContext* context = nullptr;
        ThreadBudget* parse_threads = nullptr;
        Feed feed;
        std::size_t count = 0;  // entries the feed gives
        unsigned threads = 0;
        // The entry after the last one taken, in the caller's lists: copied
        // only if the workers take over (a tree of small files never pays
        // for a copy of each entry).
        const ArchiveEntry* ahead = nullptr;
        std::size_t taken = 0;        // entries compressed on the main thread
        std::size_t deflated = 0;     // entries among them that were deflated
        uint64_t deflated_bytes = 0;  // their input
    };
    std::unique_ptr<Waiting> waiting_;
};

}  // namespace kuv
