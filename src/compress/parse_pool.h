// The tasks of a segmented run and the threads that parse them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "compress/match_finder.h"

namespace kuv {

// One segment's input and its parse.
struct Task {
    std::unique_ptr<uint8_t[]> data;  // input from data_start on
    uint64_t data_start = 0;
    std::size_t size = 0;
    bool ends_input = false;  // holds all the rest of the input
    SegmentParse parse;
    int code = E_OK;
    const char* detail = nullptr;
    bool done = false;  // set under the pool's lock

    bool holds(uint64_t from, uint64_t length) const {
        return data && from >= data_start && from + length <= data_start + size;
    }
    const uint8_t* at(uint64_t pos) const { return data.get() + (pos - data_start); }
};

// Threads that parse the tasks they are given, in order, with the thread
// that waits for them.
class ParsePool {
  public:
    // Starts up to `threads` threads (fewer when the system refuses more;
    // with none, the waiting thread parses alone).
    ParsePool(unsigned threads, int level, bool shortcuts);
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;
    ~ParsePool();

    void submit(Task& task);

    // Waits until `task` is parsed, parsing the tasks nobody has taken yet
    // with `own` meanwhile: the waiting thread is one of the parsers.
    void wait(Task& task, MatchFinder& own);

  private:
    void work();
    void parse(Task& task, MatchFinder& finder);

    int level_;
    bool shortcuts_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable task_done_;
    std::deque<Task*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kuv
