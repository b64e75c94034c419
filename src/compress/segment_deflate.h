// One large entry compressed on several threads, to the very bytes of the
// one-thread run (levels 4-9).
//
// The input is cut into segments.  Each is parsed on a thread of its own as
// if a match had just ended at its start, and a little past its end; the
// calling thread reads the input, joins the parses and codes the blocks.
// Where the parse of one segment and the guessed parse of the next are both
// settled (no match held) at the same position, they go on alike from there,
// so the joined items are the one-thread parse's.  Where they never meet, the
// calling thread parses the next segment on from the previous one's end.  The
// blocks then end where the one-thread run ends them, and the window's slides
// are followed position by position, so stored blocks and the slide calls
// fall where they fall on one thread.
#pragma once

#include <cstdint>

#include "compress/deflater.h"
#include "compress/match_finder.h"
#include "compress/trees.h"

namespace kuv {

// Segment sizes (the Deflater holds the defaults; tests use small ones).
// `size` is a multiple of WSIZE, the read size.
struct SegmentLayout {
    uint64_t size;   // input per segment
    uint32_t reach;  // parsed past the segment's end to meet the next
};

struct SegmentRun {
    int code = 0;                  // E_OK or the failure's code
    const char* detail = nullptr;  // its fixed text
    uint64_t compressed_size = 0;
};

// Compresses all of `input` into `coder` (already started for the entry) at
// `level` 4-9 on `threads` threads, the calling one among them; the same items, blocks, slide
// calls and reads as `finder.deflate_run` on one thread, given an input
// whose reads return all they are asked for until its end.  `finder` parses
// where segments do not meet.
SegmentRun deflate_segments(int level, unsigned threads, const SegmentLayout& layout,
                            bool shortcuts, DeflateInput& input, BlockCoder& coder,
                            MatchFinder& finder, SlideCallback slide_callback);

}  // namespace kuv
