// The deflate engine object: ties the match finder, the block coder and the
// bit output together for one entry at a time, and turns their failures into
// a result code with its fixed text.
#include "compress/deflater.h"

#include "common/errors.h"
#include "compress/bit_output.h"
#include "compress/match_finder.h"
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

void Deflater::release() {
    if (!engine_) return;
    engine_->finder.deflate_free();
    engine_->coder.release();
}

}  // namespace kuv
