// The deflate engine (RFC 1951) as one object: sliding window, hash chains,
// block buffers, Huffman trees and bit output.  It knows nothing of the
// command line or of archives: settings come as arguments, input and output
// go through two small interfaces, and it never prints or exits; failures come
// back as codes with their fixed texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kuv {

// The reader's result after a failed read; it ends the input like end of file.
inline constexpr uint32_t DEFLATE_READ_FAILED = 0xFFFFFFFF;

// Called each time the window slides, with the context it was registered with.
struct SlideCallback {
    void (*function)(void* context) = nullptr;
    void* context = nullptr;
    // Also told the input position where the slide fell (tests).
    void (*at)(void* context, uint64_t position) = nullptr;

    void operator()(uint64_t position) const {
        if (function != nullptr) function(context);
        if (at != nullptr) at(context, position);
    }
};

class DeflateInput {
  public:
    virtual ~DeflateInput() = default;
    // Fills `buffer` with up to `size` bytes of the entry's data; returns the
    // count, 0 at end of input, DEFLATE_READ_FAILED after a read failure.
    virtual uint32_t read(uint8_t* buffer, uint32_t size) = 0;
    // The input's size when its reads return all they are asked for until
    // its end (a regular file read as it is); 0 when not known.  Only a hint
    // for choosing how to compress: the input may still end sooner or later.
    virtual uint64_t known_size() { return 0; }
};

class DeflateOutput {
  public:
    virtual ~DeflateOutput() = default;
    // Writes all `size` bytes; false when the output failed.
    [[nodiscard]] virtual bool write(const uint8_t* data, std::size_t size) = 0;
    // Whether the output can seek back (only then may a whole entry become a
    // stored entry, since its local header is rewritten).
    [[nodiscard]] virtual bool is_seekable() = 0;
};

// The parsing threads every compressor of a run may use at once: a large
// entry takes what is left, or parses on its own thread when fewer than two
// are.  The bytes do not depend on it.
class ThreadBudget {
  public:
    explicit ThreadBudget(unsigned threads) : left_(threads) {}
    // Up to `want` threads; the count taken (maybe 0).
    unsigned take(unsigned want) {
        unsigned left = left_.load();
        unsigned n;
        do {
            n = left < want ? left : want;
        } while (n != 0 && !left_.compare_exchange_weak(left, left - n));
        return n;
    }
    void give(unsigned n) { left_ += n; }

  private:
    std::atomic<unsigned> left_;
};

struct DeflateResult {
    int code = 0;                  // E_OK, E_WRITE_FAILED, E_NO_MEMORY or E_INTERNAL
    const char* detail = nullptr;  // the fixed text of a failure ("write error on kuv file", ...)
    uint64_t compressed_size = 0;  // bytes written for the entry
};

class Deflater {
  public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses one entry at `level` (1-9) from `input` to `output`.
    // `flags`: bit 2 is ORed in for levels 1-2, bit 1 for levels 8-9.
    // `internal_attributes`: when it arrives as 0xFFFF the first block decides
    // text (1) or binary (0).  `method`: 8 on entry; becomes 0 when the whole
    // entry is written as a stored copy (only when the output is seekable).
    // The same input and level always give the same bytes.
    [[nodiscard]] DeflateResult deflate_entry(int level, uint16_t& flags,
                                              uint16_t& internal_attributes, uint16_t& method,
                                              DeflateInput& input, DeflateOutput& output);

    // Calls `function(context)` each time the window slides (every 32768
    // bytes of input); the run prints a '.' for -v.  nullptr: no call.
    void set_slide_callback(void (*function)(void* context), void* context) {
        slide_callback_ = SlideCallback{function, context, nullptr};
    }
    // The same, with the input position at the end of the parsing step that
    // made the window slide.
    void set_slide_callback(void (*at)(void* context, uint64_t position), void* context) {
        slide_callback_ = SlideCallback{nullptr, context, at};
    }

    // Whether the long searches of levels 6-9 may take the shortcut of the
    // class chains (the default).  The output is the same either way; tests
    // compare the two.
    void set_search_shortcuts(bool allowed) { search_shortcuts_ = allowed; }

    // The threads one large entry may be parsed on at levels 4-9 (1: none
    // besides the caller's), taken from `budget` when one is given.  The
    // bytes are the same for every count.
    void set_threads(unsigned threads, ThreadBudget* budget = nullptr) {
        threads_ = threads;
        budget_ = budget;
    }

    // The segment size and reach of the parse on threads, and the input size
    // from which an entry takes it; tests make them small.
    void set_segment_layout(uint64_t segment_size, uint32_t reach, uint64_t threshold);

    // Releases the window, hash tables and block buffers (kept between
    // entries otherwise).
    void release();

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    SlideCallback slide_callback_;
    bool search_shortcuts_ = true;
    unsigned threads_ = 1;
    ThreadBudget* budget_ = nullptr;
    // 256 KiB segments: smaller ones spend more on each one's 32 KiB of
    // history, larger ones more memory per task.
    uint64_t segment_size_ = 8 * 32768;
    uint32_t segment_reach_ = 2048;
    uint64_t threshold_ = uint64_t{4} << 20;
};

}  // namespace kuv
