// Segments parsed on threads and joined into the one-thread stream.
//
// Segment k covers input [k * size, (k + 1) * size) and its task holds the
// input from WSIZE before it to WSIZE after it, so that neighbouring tasks
// share 64 KB and any block whose input is still in the window lies wholly in
// one task.  The calling thread reads the input in WSIZE requests, as the
// one-thread window fills, and keeps `threads` tasks ahead of the one it
// joins.
//
// The parse of segment k starts at its first byte as if a match had just
// ended there, and goes on `reach` bytes past its end.  The join takes the
// items of the parse it trusts up to the first position where that parse and
// the next segment's are both settled, then the next parse's items from
// there; where there is no such position it parses the next segment itself,
// on from where the trusted parse stopped.
//
// In a long run of one byte the parse takes longest matches in a row, in
// step with where the run began; a guessed parse from a segment's start
// inside the run is out of step and never meets.  Such a segment goes to no
// worker: the joining thread writes the run's matches on from the trusted
// parse and parses on from the last of them (run_ahead).
//
// The items go into the block coder with the counts the one-thread loop
// gives it, and the window's refills are followed at the iterations where the
// one-thread loop makes them: so blocks end at the same items, a block is
// stored only where its input would still be in the window, and the slide
// calls come between the same blocks.  That follows the one-thread run
// exactly when the input's reads return all they are asked for, as a
// regular file's do; a read cut short before the input's end could move a
// slide, never the items.
#include "compress/segment_deflate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/errors.h"
#include "compress/parse_pool.h"

namespace kuv {

namespace {

constexpr uint32_t READ_SIZE = WSIZE;
constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();
// A task's code when no thread parsed it: the joining thread parses its
// segment itself, as after a failure.
constexpr int NOT_PARSED = -1;

// The first item of `parse` starts one byte early when its start state holds
// a literal back.
uint64_t first_item_pos(const SegmentParse& parse) {
    return parse.start - (parse.start_state.pending ? 1 : 0);
}

uint32_t item_length(uint32_t item) {
    return (item & SegmentParse::MATCH_ITEM) != 0 ? (item & 0xFF) + MIN_MATCH : 1;
}

class Joiner {
  public:
    Joiner(int level, unsigned threads, const SegmentLayout& layout, bool shortcuts,
           DeflateInput& input, BlockCoder& coder, MatchFinder& finder, SlideCallback slide)
        : level_(level),
          ahead_(threads + 1),
          layout_(layout),
          input_(input),
          coder_(coder),
          finder_(finder),
          slide_(slide),
          pool_(threads - 1, level, shortcuts) {}

    SegmentRun run();

  private:
    // Reading
    Task& task(uint64_t k) { return *tasks_[k % tasks_.size()]; }
    bool read_task(uint64_t k);
    void submit_through(uint64_t last);

    // The one-thread window, followed
    uint32_t window_read(uint64_t at, uint32_t want);
    void refill(uint64_t iteration_end);
    void refills_through(uint64_t pos);

    // Items and blocks
    bool feed(const SegmentParse& parse, std::size_t& index, uint64_t& pos, uint64_t before);
    // Parses the next task's segment here, on from where `trusted` ended.
    bool parse_on(const SegmentParse& trusted, const Task& next, SegmentParse& mine);
    // The longest matches of a run the next task starts inside, made without
    // a search (see the definition).
    bool run_ahead(const SegmentParse& trusted, std::size_t index, uint64_t pos, const Task& next,
                   uint64_t& point);
    bool emit(bool last, uint64_t end);
    bool fail(int code, const char* detail) {
        if (run_.code == E_OK) {
            run_.code = code;
            run_.detail = detail;
        }
        return false;
    }

    int level_;
    unsigned ahead_;
    SegmentLayout layout_;
    DeflateInput& input_;
    BlockCoder& coder_;
    MatchFinder& finder_;
    SlideCallback slide_;
    std::vector<std::unique_ptr<Task>> tasks_;
    SegmentParse own_[2];       // segments parsed here, in turn
    SegmentParse run_matches_;  // the matches of a run, from run_ahead
    SegmentRun run_;

    uint64_t read_total_ = 0;  // input bytes read so far
    bool input_end_ = false;   // a read found the end (or failed)
    uint64_t submitted_ = 0;   // tasks handed to the pool
    bool last_submitted_ = false;

    uint64_t base_ = 0;  // input position of the one-thread window's start
    uint64_t fill_ = 0;  // input position of the end of its data
    bool at_eof_ = false;
    uint64_t block_origin_ = 0;

    ParsePool pool_;  // last: its threads stop before the tasks go
};

bool Joiner::read_task(uint64_t k) {
    Task& t = task(k);
    const uint64_t start = k * layout_.size;
    const uint64_t data_start = start - std::min<uint64_t>(start, WSIZE);
    const uint64_t target = start + layout_.size + WSIZE;
    if (!t.data) {
        // The first segment has no history before it; the slot holds later
        // ones too.
        t.data.reset(new (std::nothrow) uint8_t[layout_.size + 2 * WSIZE]);
        if (!t.data) return fail(E_NO_MEMORY, "window allocation");
    }
    std::size_t size = 0;
    if (k > 0) {
        // The shared 64 KB come from the previous task.
        const Task& before = task(k - 1);
        const uint64_t have = before.data_start + before.size;
        size = static_cast<std::size_t>(have - data_start);
        std::memcpy(t.data.get(), before.at(data_start), size);
    }
    while (!input_end_ && read_total_ < target) {
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(READ_SIZE, target - read_total_));
        uint32_t got = input_.read(t.data.get() + size, want);
        if (got == 0 || got == DEFLATE_READ_FAILED) {
            input_end_ = true;
            break;
        }
        got = std::min(got, want);
        size += got;
        read_total_ += got;
    }
    t.data_start = data_start;
    t.size = size;
    t.ends_input = input_end_;
    t.code = E_OK;
    t.detail = nullptr;
    SegmentParse& p = t.parse;
    p.start = start;
    p.stop = t.ends_input ? NO_LIMIT : start + layout_.size + layout_.reach;
    p.start_state = ParseState{};
    try {
        p.items.reserve(static_cast<std::size_t>(size + 2));
        p.settled.reserve(static_cast<std::size_t>(size / 64 + 2));
    } catch (const std::bad_alloc&) {
        return fail(E_NO_MEMORY, "window allocation");
    }
    return true;
}

// Whether the parse of the segment before `t` reaches on into it only over a
// run of one byte.  A parse inside such a run takes the longest matches one
// after the other, and where they fall depends on where the run began: the
// guessed parse from the segment's start cannot meet the parse before it
// there, and it would be made again on the joining thread.
bool starts_inside_a_run(const Task& t, uint32_t reach) {
    const uint64_t from = t.parse.start - MAX_MATCH;
    const uint64_t to = t.parse.start + reach + MAX_MATCH;
    if (from < t.data_start || !t.holds(from, to - from)) return false;
    const uint8_t* p = t.at(from);
    const uint8_t* const end = t.at(to);
    const uint8_t c = *p;
    for (; p < end; ++p) {
        if (*p != c) return false;
    }
    return true;
}

void Joiner::submit_through(uint64_t last) {
    while (!last_submitted_ && submitted_ <= last && run_.code == E_OK) {
        if (!read_task(submitted_)) return;
        Task& t = task(submitted_);
        ++submitted_;
        last_submitted_ = t.ends_input;
        if (t.parse.start != 0 && starts_inside_a_run(t, layout_.reach)) {
            // Parsed on the joining thread, on from the segment before.
            t.code = NOT_PARSED;
            t.done = true;
            continue;
        }
        pool_.submit(t);
    }
}

// What the one-thread window would have got from a read of `want` bytes at
// input position `at`.
uint32_t Joiner::window_read(uint64_t at, uint32_t want) {
    if (!input_end_ && at + want > read_total_) {
        // The tasks read ahead of every refill; not reached.
        fail(E_INTERNAL, "segment input");
        return 0;
    }
    return at >= read_total_ ? 0
                             : static_cast<uint32_t>(std::min<uint64_t>(want, read_total_ - at));
}

// The refill of the one-thread window at the end of an iteration that left it
// with less than a full lookahead.
void Joiner::refill(uint64_t iteration_end) {
    uint32_t cur = static_cast<uint32_t>(iteration_end - base_);
    uint32_t avail = static_cast<uint32_t>(fill_ - iteration_end);
    while (avail < MIN_LOOKAHEAD && !at_eof_) {
        uint32_t more = (WINDOW_SIZE - avail - cur) & 0xFFFF;
        if (more == 0xFFFF) {
            more = 0xFFFE;
        } else if (cur >= WSIZE + MAX_DIST) {
            base_ += WSIZE;
            cur -= WSIZE;
            more += WSIZE;
            slide_(base_ + cur);
        }
        uint32_t n = window_read(base_ + cur + avail, more);
        if (n == 0) {
            at_eof_ = true;
        } else {
            avail += n;
            fill_ += n;
        }
    }
}

// Every iteration end up to `pos` has passed (none of them inside a match).
void Joiner::refills_through(uint64_t pos) {
    while (!at_eof_ && fill_ < pos + MIN_LOOKAHEAD) refill(fill_ + 1 - MIN_LOOKAHEAD);
}

bool Joiner::emit(bool last, uint64_t end) {
    const uint64_t length = end - block_origin_;
    const uint8_t* buf = nullptr;
    if (block_origin_ >= base_) {
        for (const auto& t : tasks_) {
            if (t->holds(block_origin_, length)) {
                buf = t->at(block_origin_);
                break;
            }
        }
        if (buf == nullptr) return fail(E_INTERNAL, "segment input");
    }
    run_.compressed_size = coder_.emit_block(buf, length, last);
    block_origin_ = end;
    if (coder_.error() != E_OK) return fail(coder_.error(), coder_.error_detail());
    return true;
}

// Feeds the items of `parse` from `index` (at input position `pos`) that
// start before `before`, as the one-thread loop tallies them.
bool Joiner::feed(const SegmentParse& parse, std::size_t& index_io, uint64_t& pos_io,
                  uint64_t before) {
    const uint32_t* const items = parse.items.data();
    const std::size_t count = parse.items.size();
    // The input's last byte, held back, is tallied after the loop, with no
    // block end taken from it.
    const uint64_t last_literal = parse.to_input_end ? parse.end - 1 : NO_LIMIT;
    std::size_t index = index_io;
    uint64_t pos = pos_io;
    bool ok = true;
    while (ok && index < count && pos < before) {
        // Up to the first iteration end that refills the window, items only
        // go into the coder.
        const uint64_t refill_at = at_eof_ ? NO_LIMIT : fill_ + 1 - MIN_LOOKAHEAD;
        const uint64_t quiet_end = refill_at > MAX_MATCH + 2 ? refill_at - (MAX_MATCH + 2) : 0;
        for (; index < count && pos < before && pos < quiet_end && pos != last_literal; ++index) {
            // Made on another processor: fetched ahead of the coder.
            __builtin_prefetch(items + index + 64);
            const uint32_t item = items[index];
            const int64_t block_input = static_cast<int64_t>(pos + 1 - block_origin_);
            bool full;
            if ((item & SegmentParse::MATCH_ITEM) != 0) {
                full = coder_.tally_match((item >> 9) + 1, item & 0xFF, block_input);
                pos += (item & 0xFF) + MIN_MATCH;
            } else {
                full = coder_.tally_literal(static_cast<uint8_t>(item), block_input);
                pos += 1;
            }
            if (full && !emit(false, pos)) {
                ok = false;
                break;
            }
        }
        if (!ok || index == count || pos >= before) break;
        if (pos < quiet_end && pos != last_literal) continue;
        // Near a refill, or the last byte: one item the long way.
        const uint32_t item = items[index++];
        const bool match = (item & SegmentParse::MATCH_ITEM) != 0;
        // An item is tallied in the iteration one position on.
        refills_through(pos + 1);
        if (run_.code != E_OK) break;
        const int64_t block_input = static_cast<int64_t>(pos + 1 - block_origin_);
        bool full = match ? coder_.tally_match((item >> 9) + 1, item & 0xFF, block_input)
                          : coder_.tally_literal(static_cast<uint8_t>(item), block_input);
        const uint64_t end = pos + item_length(item);
        if (pos != last_literal) {
            ok = !full || emit(false, end);
            // The iteration ends after the match, or a literal's one position on.
            const uint64_t iteration_end = match ? end : pos + 2;
            if (ok && !at_eof_ && fill_ < iteration_end + MIN_LOOKAHEAD) refill(iteration_end);
        }
        pos = end;
    }
    index_io = index;
    pos_io = pos;
    return ok && run_.code == E_OK;
}

bool Joiner::parse_on(const SegmentParse& trusted, const Task& next, SegmentParse& mine) {
    mine.start = trusted.end;
    mine.start_state = trusted.end_state;
    mine.stop = next.parse.stop;
    mine.meet = next.code == E_OK ? &next.parse : nullptr;
    const uint64_t from = mine.start - std::min<uint64_t>(mine.start, WSIZE);
    const char* detail = nullptr;
    int code;
    try {
        code = finder_.parse_segment(level_, next.at(from),
                                     static_cast<std::size_t>(next.data_start + next.size - from),
                                     next.ends_input, mine, detail);
    } catch (const std::bad_alloc&) {
        code = E_NO_MEMORY;
        detail = "window allocation";
    }
    return code == E_OK || fail(code, detail);
}

// Inside a long run of one byte, the lazy parse of levels 4-9 takes longest
// matches at distance 1 one after the other: at each, the newest candidate is
// the position before, whose match is as long as matches go, and the match
// found one position on cannot be longer.  Where they fall depends on where
// the run began, which a parse from the next segment's start cannot know;
// the trusted parse knows it.  So where the trusted parse (from item `index`
// at `pos`) ends such a match at `point`, inside the next task's segment
// and settled there, the matches that follow are made here without a search,
// while the run goes on for a match and a full lookahead past each; the
// parse of the segment then goes on from the last of them, settled.  False
// when the trusted parse holds no such point, or the run is too short.
bool Joiner::run_ahead(const SegmentParse& trusted, std::size_t index, uint64_t pos,
                       const Task& next, uint64_t& point) {
    constexpr uint32_t LONGEST = SegmentParse::MATCH_ITEM | (MAX_MATCH - MIN_MATCH);
    const uint64_t from = next.parse.start;
    uint64_t q = pos;
    bool found = false;
    while (index < trusted.items.size() && q < trusted.end) {
        const uint32_t item = trusted.items[index++];
        q += item_length(item);
        if (item == LONGEST && q >= from && trusted.settled_at(q)) {
            found = true;
            break;
        }
    }
    const uint64_t data_end = next.data_start + next.size;
    if (!found || q >= data_end) return false;
    // The run goes on from q while the byte is the one the match covered.
    const uint8_t c = *next.at(q - 1);
    uint64_t word;
    std::memset(&word, c, sizeof word);
    uint64_t run_end = q;
    while (run_end + 8 <= data_end && std::memcmp(next.at(run_end), &word, 8) == 0) run_end += 8;
    while (run_end < data_end && *next.at(run_end) == c) ++run_end;
    // They stop a match short of the segment after, so that the parse from
    // the last of them ends such a match inside that one too.
    const uint64_t limit =
        next.parse.stop == NO_LIMIT ? NO_LIMIT : next.parse.stop - layout_.reach - MAX_MATCH;
    SegmentParse& made = run_matches_;
    made.items.clear();
    uint64_t end = q;
    while (end + 2 * MAX_MATCH + MIN_LOOKAHEAD <= run_end && end + MAX_MATCH <= limit) {
        made.items.push_back(LONGEST);
        end += MAX_MATCH;
    }
    if (made.items.empty()) return false;
    made.start = q;
    made.stop = end;
    made.start_state = ParseState{};
    made.meet = nullptr;
    made.settled.assign(static_cast<std::size_t>((end - q) / 64 + 2), 0);
    for (uint64_t at = q; at < end; at += MAX_MATCH) {
        made.settled[(at - q) >> 6] |= uint64_t{1} << ((at - q) & 63);
    }
    made.end = end;
    made.end_state = ParseState{};
    made.to_input_end = false;
    point = q;
    return true;
}

// The first position from the next parse's start where both parses are
// settled, the trusted one where it is trusted (from its next item on); the
// trusted parse's end when there is none.
uint64_t meeting_point(const SegmentParse& trusted, uint64_t trusted_from, const Task& next) {
    if (next.code != E_OK) return trusted.end;
    // Before trusted_from the trusted parse was still a guess: it may have
    // met the previous parse only past the next one's start.
    for (uint64_t p = std::max(next.parse.start, trusted_from); p < trusted.end; ++p) {
        if (trusted.settled_at(p) && next.parse.settled_at(p)) return p;
    }
    return trusted.end;
}

SegmentRun Joiner::run() {
    try {
        // The tasks in flight, the one joined, and the two before it (a block
        // still in the window may begin in either).
        tasks_.resize(ahead_ + 3);
        for (auto& t : tasks_) t.reset(new Task);
    } catch (const std::bad_alloc&) {
        fail(E_NO_MEMORY, "window allocation");
        return run_;
    }
    submit_through(ahead_);
    if (run_.code != E_OK) return run_;

    // The one-thread start: a first read of WSIZE, and more while the
    // lookahead is short.
    uint32_t first = window_read(0, WSIZE);
    if (first == 0) {
        at_eof_ = true;
    } else {
        fill_ = first;
        if (fill_ < MIN_LOOKAHEAD) refill(0);
    }

    Task& t0 = task(0);
    pool_.wait(t0, finder_);
    if (t0.code != E_OK) {
        const char* detail = nullptr;
        int code =
            finder_.parse_segment(level_, t0.data.get(), t0.size, t0.ends_input, t0.parse, detail);
        if (code != E_OK) {
            fail(code, detail);
            return run_;
        }
    }
    const SegmentParse* cur = &t0.parse;  // the trusted parse
    std::size_t index = 0;                // its next item, at input position pos
    uint64_t pos = first_item_pos(*cur);
    unsigned own = 0;
    for (uint64_t k = 1; !cur->to_input_end && run_.code == E_OK; ++k) {
        submit_through(k + ahead_);
        if (run_.code != E_OK) break;
        if (k >= submitted_) {
            fail(E_INTERNAL, "segment input");
            break;
        }
        Task& next = task(k);
        pool_.wait(next, finder_);
        uint64_t point = 0;
        if (next.code == NOT_PARSED && run_ahead(*cur, index, pos, next, point)) {
            // The trusted parse up to the run's matches, then those.
            if (!feed(*cur, index, pos, point)) break;
            cur = &run_matches_;
            index = 0;
            pos = point;
        }
        uint64_t meet = meeting_point(*cur, pos, next);
        if (meet == cur->end) {
            // No meeting yet: parse here, on from the trusted parse, until
            // this parse meets the next one or ends where that one would.
            if (!feed(*cur, index, pos, NO_LIMIT)) break;
            SegmentParse& mine = own_[own++ & 1];
            if (!parse_on(*cur, next, mine)) break;
            cur = &mine;
            index = 0;
            pos = first_item_pos(mine);
            if (mine.meet == nullptr || mine.to_input_end || mine.end >= mine.stop) continue;
            meet = mine.end;
        }
        if (!feed(*cur, index, pos, meet)) break;
        // The next parse's items from the meeting point on.
        cur = &next.parse;
        index = 0;
        pos = first_item_pos(*cur);
        while (index < cur->items.size() && pos < meet) pos += item_length(cur->items[index++]);
    }
    if (run_.code != E_OK || !feed(*cur, index, pos, NO_LIMIT)) return run_;
    refills_through(cur->end);
    if (run_.code == E_OK) emit(true, cur->end);
    return run_;
}

}  // namespace

SegmentRun deflate_segments(int level, unsigned threads, const SegmentLayout& layout,
                            bool shortcuts, DeflateInput& input, BlockCoder& coder,
                            MatchFinder& finder, SlideCallback slide_callback) {
    Joiner joiner(level, threads, layout, shortcuts, input, coder, finder, slide_callback);
    return joiner.run();
}

}  // namespace kuv
