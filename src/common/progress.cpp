// The status line: a thread that wakes a few times a second and, once the
// run has lasted a second, draws the line with "\r", padding over what was
// there before.  Written with write(2) on descriptor 2, beside stdio, which
// the program keeps flushed at its own line ends.
//
// Below an open item line the line is drawn between a save and a restore of
// the cursor ("ESC 7" ... "ESC 8"), one row down ("ESC [B", which never
// scrolls: the row is made when the item begins, by a line end and a move
// back up), and erased with "ESC [K".
#include "common/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/screen_text.h"

namespace kuv {

namespace {

constexpr auto FIRST_DRAW = std::chrono::seconds(1);
constexpr auto REDRAW = std::chrono::milliseconds(250);
// Columns kept free behind an open item line for what the program adds to
// it (its progress dots); a longer line gets no status line below.
constexpr std::size_t ITEM_ROOM = 16;

constexpr const char* BELOW = "\0337\033[B\r";  // save, one row down, left
constexpr const char* BACK = "\033[K\0338";     // clear the rest, restore
// The row below an open item's line cleared, and the rest of the row the
// cursor is on: the status row itself when the item's line has just ended.
constexpr const char* ERASE_BELOW = "\033[K\0337\033[B\r\033[K\0338";
constexpr const char* MAKE_ROW = "\n\033[A";

// True when descriptors `a` and `b` are the same terminal.
bool same_terminal(int a, int b) {
    if (a < 0 || isatty(a) != 1 || isatty(b) != 1) return false;
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// "12.3 MiB"
std::string amount(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    }
    return text;
}

void put(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n <= 0) return;  // a status line is not worth a retry
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::size_t columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10) return size.ws_col;
    return 80;
}

}  // namespace

std::atomic<Progress*> Progress::current_ = nullptr;
std::atomic<uint64_t> Progress::read_bytes_ = 0;

void Progress::message_coming(bool last) {
    Progress* shown = current_.load();
    if (shown == nullptr) return;
    std::lock_guard<std::mutex> lock(shown->mutex_);
    shown->erase();
    if (last) shown->paused_ = true;
    // Where the program's lines stand is not known again until the item ends.
    if (shown->item_open_) shown->held_for_item_ = true;
}

Progress::Progress(const char* program, bool wanted) : Progress(program, wanted, -1) {}

Progress::Progress(const char* program, bool wanted, int lines_fd)
    : program_(program),
      start_(std::chrono::steady_clock::now()),
      read_base_(read_bytes_.load(std::memory_order_relaxed)) {
    active_ = wanted && isatty(STDERR_FILENO) == 1;
    if (!active_) return;
    shared_ = same_terminal(lines_fd, STDERR_FILENO);
    // The ticker leaves the signals to the threads that wait for them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    ticker_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    current_.store(this);
}

Progress::~Progress() {
    end();
}

void Progress::set_name(std::string_view name) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    name_.assign(name);
}

void Progress::set_total_from_files(std::string names, uint64_t known) {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_ = std::move(names);
        files_known_ = known;
        files_waiting_ = true;
    }
    wake_.notify_all();
}

void Progress::sum_files() {
    uint64_t total = files_known_;
    std::size_t count = 0;
    for (std::size_t at = 0; at < files_.size(); ++count) {
        const char* name = files_.c_str() + at;
        const std::size_t length = std::strlen(name);
        at += length + 1;
        if (std::string_view(name, length) == "-") return;  // standard input: no size known
        if (count % 256 == 0 && stopping_.load()) return;
        struct stat st {};
        if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    set_total(total);
}

void Progress::begin_item(std::string_view name, std::size_t shown) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    name_.assign(name);
    if (!shared_) return;
    erase();
    item_open_ = true;
    held_for_item_ = false;
    item_columns_ = shown;
    if (!paused_) put(MAKE_ROW);
}

void Progress::end_item(uint64_t bytes) {
    add(bytes);
    if (!active_ || !shared_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    item_open_ = false;
    held_for_item_ = false;
}

void Progress::pause() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    paused_ = true;
}

void Progress::resume() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
}

void Progress::end() {
    if (!active_) return;
    Progress* self = this;
    current_.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    active_ = false;
}

void Progress::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The total, when it is to be worked out, while the line waits to show.
    while (wake_.wait_until(lock, start_ + FIRST_DRAW,
                            [this] { return stopping_.load() || files_waiting_; })) {
        if (stopping_) return;
        files_waiting_ = false;
        lock.unlock();
        sum_files();
        lock.lock();
    }
    for (;;) {
        if (!paused_) draw();
        if (wake_.wait_for(lock, REDRAW, [this] { return stopping_.load(); })) return;
    }
}

std::string Progress::text() {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    uint64_t done = done_.load(std::memory_order_relaxed) +
                    (read_bytes_.load(std::memory_order_relaxed) - read_base_);
    uint64_t total = total_.load(std::memory_order_relaxed);
    std::string line = std::string(program_) + ": " + amount(static_cast<double>(done));
    if (total > 0) {
        line += " of " + amount(static_cast<double>(total));
        char percent[16];
        std::snprintf(
            percent, sizeof percent, " (%d%%)",
            static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total)));
        line += percent;
    }
    if (seconds > 0) line += ", " + amount(static_cast<double>(done) / seconds) + "/s";
    if (!name_.empty()) line += ", " + screen_text(name_);
    std::size_t width = columns() - 1;
    if (line.size() > width) line.resize(width);
    // Whole UTF-8 characters only: a cut one would leave a stray byte.
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
        line.pop_back();
    if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) line.pop_back();
    return line;
}

void Progress::draw() {
    if (shared_) {
        // Only below an open item line that leaves room for what follows.
        if (!item_open_ || held_for_item_ || item_columns_ + ITEM_ROOM >= columns()) return;
        std::string line = text();
        put(BELOW + line + BACK);
        drawn_ = line.size() + 1;
        return;
    }
    std::string line = text();
    std::size_t shown = line.size();
    if (drawn_ > line.size()) line.append(drawn_ - line.size(), ' ');
    put("\r" + line + "\r");
    drawn_ = shown;
}

void Progress::erase() {
    if (drawn_ == 0) return;
    if (shared_) {
        put(ERASE_BELOW);
        drawn_ = 0;
        return;
    }
    put("\r" + std::string(drawn_, ' ') + "\r");
    drawn_ = 0;
}

}  // namespace kuv
