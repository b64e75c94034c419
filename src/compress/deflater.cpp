// The deflate engine object: ties the match finder, the block coder and the
// bit output together for one entry at a time, and turns their failures into
// a result code with its fixed text.
#include "compress/deflater.h"

#include <algorithm>

#include "common/errors.h"
#include "compress/bit_output.h"
#include "compress/match_finder.h"
#include "compress/segment_deflate.h"
#include "compress/trees.h"

namespace kuv {

struct Deflater::Engine {
    BitOutput bits;
    BlockCoder coder;
    MatchFinder finder;
};

Deflater::Deflater() = default;
Deflater::~Deflater() = default;

DeflateResult Deflater::deflate_entry(int level, uint16_t& flags, uint16_t& internal_attributes,
                                      uint16_t& method, DeflateInput& input,
                                      DeflateOutput& output) {
    DeflateResult result;
    if (!engine_) {
        engine_.reset(new (std::nothrow) Engine);
        if (!engine_) {
            result.code = E_NO_MEMORY;
            result.detail = "ct_init: out of memory";
            return result;
        }
    }
    Engine& e = *engine_;
    e.bits.bits_init(output);
    if (e.coder.ct_init(internal_attributes, method, e.bits, level) != E_OK) {
        result.code = E_NO_MEMORY;
        result.detail = "ct_init: out of memory";
        return result;
    }
    const char* detail = nullptr;
    e.finder.set_search_shortcuts(search_shortcuts_);
    if (!SMALL_BUILD && threads_ > 1 && level >= 4 && level <= 9 &&
        input.known_size() >= threshold_) {
        // Past 16 threads the reading and joining thread sets the pace.
        const unsigned want = std::min(threads_, 16u);
        // Taken for the entry and given back however it ends (a failure on
        // a worker thread unwinds).
        struct Taken {
            ThreadBudget* budget;
            unsigned threads;
            ~Taken() {
                if (budget != nullptr) budget->give(threads);
            }
        } taken{budget_, budget_ != nullptr ? budget_->take(want) : want};
        if (taken.threads >= 2) {
            flags = static_cast<uint16_t>(flags | level_flag_bits(level));
            SegmentRun run =
                deflate_segments(level, taken.threads, SegmentLayout{segment_size_, segment_reach_},
                                 search_shortcuts_, input, e.coder, e.finder, slide_callback_);
            result.code = run.code;
            result.detail = run.detail;
            result.compressed_size = run.code == E_OK ? run.compressed_size : 0;
            return result;
        }
    }
    int code = e.finder.deflate_init(level, flags, input, slide_callback_, detail);
    if (code != E_OK) {
        result.code = code;
        result.detail = detail;
        return result;
    }
    uint64_t size = e.finder.deflate_run(e.coder);
    if (e.coder.error() != E_OK) {
        result.code = e.coder.error();
        result.detail = e.coder.error_detail();
        return result;
    }
    result.compressed_size = size;
    return result;
}

void Deflater::set_segment_layout(uint64_t segment_size, uint32_t reach, uint64_t threshold) {
    // Whole reads of the window's half, and a reach that leaves the parse its
    // tail inside the half read past the segment.
    segment_size_ = std::max<uint64_t>((segment_size + WSIZE - 1) / WSIZE * WSIZE, 2 * WSIZE);
    segment_reach_ = std::clamp<uint32_t>(reach, 1, WSIZE - SEGMENT_TAIL);
    threshold_ = threshold;
}

void Deflater::release() {
    if (!engine_) return;
    engine_->finder.deflate_free();
    engine_->coder.release();
}

}  // namespace kuv
