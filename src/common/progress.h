// The status line of a long run: when standard error is a terminal and the
// run has gone on for about a second, one line there says how many bytes are
// done (of how many, when that is known), the rate and the name being worked
// on.  It is rewritten in place a few times a second by a thread of its own,
// and erased before anything else is written to the terminal and at the end.
// Nothing of it reaches a file or a pipe.
//
// A program whose own lines (one per item, begun before the item's work and
// ended after it) go to the same terminal tells the line where each item
// begins and ends: while an item's line is open the status line is drawn on
// the row below it, the cursor put back where the item's line goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kuv {

class Progress {
  public:
    // Shows the line for `program` when `wanted` (the run is not quiet) and
    // standard error is a terminal; otherwise does nothing at all.
    Progress(const char* program, bool wanted);
    // The same, where the program's own item lines go to descriptor
    // `lines_fd`: when that is the same terminal, begin_item and end_item say
    // where those lines stand.
    Progress(const char* program, bool wanted, int lines_fd);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    [[nodiscard]] bool shown() const { return active_; }

    // The bytes the whole run will do, 0 when not known.
    void set_total(uint64_t total) { total_.store(total, std::memory_order_relaxed); }
    // The total as the sizes of the regular files `names` plus `known`,
    // worked out by the line's own thread while it waits to show; a name of
    // "-" (standard input) leaves the total unknown.  `names` holds the
    // names one after another, each ended by a NUL byte: one buffer, not a
    // string for each of a million files.
    void set_total_from_files(std::string names, uint64_t known);
    // Bytes done since the last call; any thread.
    void add(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
    // Bytes read from the inputs as they are read, by any thread and with
    // no line at hand: the line shown counts them among the bytes done, so
    // that a large file moves the line while it is worked on.
    static void count_read(uint64_t bytes) {
        read_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // The name being worked on; any thread.
    void set_name(std::string_view name);

    // The program is about to begin an item's line showing `shown` (the
    // columns it takes) for `name`, and has ended it (with its line end)
    // after `bytes` were done: main thread, around the item's work.
    void begin_item(std::string_view name, std::size_t shown);
    void end_item(uint64_t bytes);

    // Erases the line and holds it back until resume(): around any other
    // output to the terminal.
    void pause();
    void resume();
    // Erases the line for good.
    void end();

    // Erases the line shown, if any, before a message goes to standard error
    // (warn and fatal_error call it); after the `last` message none is drawn
    // again.
    static void message_coming(bool last);

  private:
    void run();
    void sum_files();
    std::string text();  // with mutex_ held
    void draw();         // with mutex_ held
    void erase();        // with mutex_ held

    const char* program_;
    std::chrono::steady_clock::time_point start_;
    uint64_t read_base_;  // read_bytes_ when the line began
    bool active_ = false;
    std::atomic<uint64_t> total_ = 0;
    std::atomic<uint64_t> done_ = 0;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::string name_;
    std::size_t drawn_ = 0;  // columns of the line on the screen
    // The item lines share the terminal; one is open (the line goes below
    // it, or nowhere when `item_columns_` leaves no room); a message came
    // while it was open (no line until the item ends).
    bool shared_ = false;
    bool item_open_ = false;
    bool held_for_item_ = false;
    std::size_t item_columns_ = 0;
    std::string files_;  // for sum_files: NUL-ended names
    uint64_t files_known_ = 0;
    bool files_waiting_ = false;
    bool paused_ = false;
    std::atomic<bool> stopping_ = false;
    std::thread ticker_;
    // The line being shown, for message_coming.
    static std::atomic<Progress*> current_;
    static std::atomic<uint64_t> read_bytes_;
};

}  // namespace kuv
