// The status line of a long run: when standard error is a terminal and the
// run has gone on for about a second, one line there says how many bytes are
// done (of how many, when that is known), the rate and the name being worked
// on.  It is rewritten in place a few times a second by a thread of its own,
// and erased before anything else is written to the terminal and at the end.
// Nothing of it reaches a file or a pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kuv {

class Progress {
  public:
    // Shows the line for `program` when `wanted` (the run is not quiet) and
    // standard error is a terminal; otherwise does nothing at all.
    Progress(const char* program, bool wanted);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    [[nodiscard]] bool shown() const { return active_; }

    // The bytes the whole run will do, 0 when not known.
    void set_total(uint64_t total) { total_.store(total, std::memory_order_relaxed); }
    // Bytes done since the last call; any thread.
    void add(uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
    // The name being worked on; any thread.
    void set_name(std::string_view name);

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
    void draw();   // with mutex_ held
    void erase();  // with mutex_ held

    const char* program_;
    std::chrono::steady_clock::time_point start_;
    bool active_ = false;
    std::atomic<uint64_t> total_ = 0;
    std::atomic<uint64_t> done_ = 0;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::string name_;
    std::size_t drawn_ = 0;  // columns of the line on the screen
    bool paused_ = false;
    bool stopping_ = false;
    std::thread ticker_;
    // The line being shown, for message_coming.
    static std::atomic<Progress*> current_;
};

}  // namespace kuv
