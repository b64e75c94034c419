// The search along the hash chain and the parsing loops of the match finder.
//
// search_chain walks the chain from the newest candidate, rejecting most at
// once by their first two bytes and the two bytes around the best length so
// far, and measures the others (eight bytes at a time here); it stops after
// the level's number of candidates, at the distance limit, or when a match is
// "nice" enough.  Levels 1-3 take each match found at once (greedy).  Levels
// 4-9 evaluate lazily: a match is held back one position, and if the next
// position starts a longer match the held one is dropped for a literal.
#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "compress/match_entry.h"
#include "compress/match_finder.h"
#include "compress/match_words.h"

namespace kuv {

using namespace match_words;

template <bool Counted>
[[gnu::always_inline]] inline uint32_t MatchFinder::search_chain(uint32_t candidate, uint32_t pos,
                                                                 uint32_t prev_len) {
    uint32_t chain = chain_limit_;
    if (prev_len >= good_len_) chain >>= 2;
    [[maybe_unused]] const uint32_t start_chain = chain;
    const uint32_t limit = pos > MAX_DIST ? pos - MAX_DIST : 0;
    uint32_t best = prev_len;
    const uint8_t* window = window_.get();
    const uint16_t* links = chain_links_.get();
    const uint8_t* scan = window + pos;
    const uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best - 1);
    const uint32_t nice = nice_len_;
    uint32_t c = candidate;
    do {
        const uint8_t* match = window + c;
        if (load16(match + best - 1) != scan_end || load16(match) != scan_start) continue;
        uint32_t len = match_length(scan, match);
        if (len > best) {
            match_pos_ = c;
            best = len;
            if (len >= nice) break;
            scan_end = load16(scan + best - 1);
        }
    } while ((c = links[c & WMASK]) > limit && --chain != 0);
    if constexpr (Counted) span_steps_ += start_chain - chain + 1;
    return best;
}

// The lazy loop runs faster with the search as a call of its own, the greedy
// loop (short chains, one search per match) with it inlined.
[[gnu::noinline]] uint32_t MatchFinder::search_chain_outlined(uint32_t candidate, uint32_t pos,
                                                              uint32_t prev_len) {
    return search_chain<true>(candidate, pos, prev_len);
}

uint64_t MatchFinder::emit(BlockCoder& coder, bool last) {
    uint64_t size = coder.emit_block(block_start(), static_cast<uint64_t>(block_input()), last);
    block_origin_ = cur_pos_;
    return size;
}

namespace {

// The positions over which the class chains' use is reviewed.
constexpr uint32_t CLASS_SPAN = 4096;

// The block coder as the lazy loop's sink: every item goes into the block.
struct CoderSink {
    static constexpr bool records = false;
    BlockCoder& coder;
    bool literal(uint8_t c, int64_t block_input) { return coder.tally_literal(c, block_input); }
    bool match(unsigned dist, unsigned lc, int64_t block_input) {
        return coder.tally_match(dist, lc, block_input);
    }
};

// A segment's record as the lazy loop's sink: items and settled positions,
// never a block.
struct SegmentSink {
    static constexpr bool records = true;
    SegmentParse& parse;
    bool literal(uint8_t c, int64_t) {
        parse.items.push_back(c);
        return false;
    }
    bool match(unsigned dist, unsigned lc, int64_t) {
        parse.items.push_back(((dist - 1) << 9) | SegmentParse::MATCH_ITEM | lc);
        return false;
    }
    // At each iteration's start; true ends the parse there.
    bool iteration(uint64_t pos, uint32_t prev_len) {
        if (pos >= parse.stop) return true;
        if (prev_len < MIN_MATCH) {
            const uint64_t bit = pos - parse.start;
            parse.settled[bit >> 6] |= uint64_t{1} << (bit & 63);
            return parse.meet != nullptr && parse.meet->settled_at(pos);
        }
        return false;
    }
};

// The input of a segment, from memory, in whole reads.
class MemoryInput final : public DeflateInput {
  public:
    MemoryInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint32_t read(uint8_t* buffer, uint32_t want) override {
        const std::size_t n = std::min<std::size_t>(want, size_ - done_);
        if (n > 0) std::memcpy(buffer, data_ + done_, n);
        done_ += n;
        return static_cast<uint32_t>(n);
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t done_ = 0;
};

}  // namespace

uint64_t MatchFinder::deflate_run(BlockCoder& coder) {
    if (level_ <= 3) return greedy_loop(coder);
    CoderSink sink{coder};
    return lazy_loop(sink);
}

int MatchFinder::parse_segment(int level, const uint8_t* data, std::size_t size, bool ends_input,
                               SegmentParse& parse, const char*& detail) {
    const uint64_t history = std::min<uint64_t>(parse.start, WSIZE);
    MemoryInput input(data, size);
    uint16_t flags = 0;
    int code = deflate_init(level, flags, input, SlideCallback{}, detail);
    if (code != E_OK) return code;
    window_base_ = parse.start - history;
    if (history != 0) {
        // The history is in the window: every position of it with three
        // bytes of input enters the chains, as the whole run would have
        // entered it, and the parse starts behind it.
        cur_pos_ = static_cast<uint32_t>(history);
        avail_ -= std::min(avail_, cur_pos_);
        load_more_input();
        const uint32_t input_end = cur_pos_ + avail_;
        uint8_t* const window = window_.get();
        for (uint32_t p = 0; p < cur_pos_ && p + MIN_MATCH <= input_end; ++p) {
            const uint32_t hash = string_hash(window + p);
            chain_links_[p & WMASK] = hash_heads_[hash];
            hash_heads_[hash] = static_cast<uint16_t>(p);
        }
        if (use_classes_ && cur_pos_ > 0) enter_history(cur_pos_ - 1);
    }
    start_state_ = parse.start_state;
    if (start_state_.prev_len >= MIN_MATCH) {
        match_pos_ = static_cast<uint32_t>(start_state_.match_pos - window_base_);
    }
    parse.items.clear();
    // Bits up to where the parse ends: at most a match past `stop`.
    const uint64_t span = ends_input ? size : parse.stop - parse.start + MAX_MATCH;
    parse.settled.assign(static_cast<std::size_t>(span / 64 + 2), 0);
    parse.to_input_end = false;
    SegmentSink sink{parse};
    (void)lazy_loop(sink);
    return E_OK;
}

// The parsing loops keep the position, the lookahead and the hash in locals,
// written back to the members around every call that reads or moves them
// (emit, load_more_input).

[[gnu::always_inline]] inline void MatchFinder::prefetch_next(uint32_t pos) const {
    const uint8_t* next = window_.get() + pos + 1;
    if (use_classes_ && !classes_paused_) {
        const uint32_t head = classes_->heads4[class_hash4(next)];
        __builtin_prefetch(window_.get() + head);
        __builtin_prefetch(classes_->slot(head));
    } else {
        const uint32_t head = hash_heads_[string_hash(next)];
        __builtin_prefetch(window_.get() + head);
        // The walk goes on through the link.
        __builtin_prefetch(chain_links_.get() + (head & WMASK));
    }
}

uint64_t MatchFinder::greedy_loop(BlockCoder& coder) {
    uint8_t* const window = window_.get();
    uint16_t* const heads = hash_heads_.get();
    uint16_t* const links = chain_links_.get();
    uint32_t pos = cur_pos_;
    uint32_t avail = avail_;
    auto insert = [&](uint32_t p) {
        const uint32_t hash = string_hash(window + p);
        uint32_t head = heads[hash];
        links[p & WMASK] = static_cast<uint16_t>(head);
        heads[hash] = static_cast<uint16_t>(p);
        return head;
    };
    auto sync = [&] {
        cur_pos_ = pos;
        avail_ = avail;
    };
    uint32_t m = 0;
    uint32_t h = 0;
    while (avail > 0) {
        if (avail >= MIN_MATCH) h = insert(pos);
        prefetch_next(pos);
        if (h != 0 && within_reach(h, pos)) {
            if (nice_len_ > avail) nice_len_ = avail;
            m = std::min(search_chain<false>(h, pos, MIN_MATCH - 1), avail);
        }
        bool flush;
        if (m >= MIN_MATCH) {
            // The next search is where the match ends, not at pos + 1.
            const uint32_t next_head = heads[string_hash(window + pos + m)];
            __builtin_prefetch(window + next_head);
            __builtin_prefetch(links + (next_head & WMASK));
            flush = coder.tally_match(pos - match_pos_, m - MIN_MATCH, pos - block_origin_);
            avail -= m;
            if (m <= lazy_limit_ && avail >= MIN_MATCH) {
                // The strings inside a short match join the chains.
                while (--m != 0) h = insert(++pos);
                ++pos;
            } else {
                pos += m;
                m = 0;
            }
        } else {
            flush = coder.tally_literal(window[pos], pos - block_origin_);
            --avail;
            ++pos;
        }
        if (flush) {
            sync();
            emit(coder, false);
            if (coder.error() != E_OK) return 0;
        }
        if (avail < MIN_LOOKAHEAD) {
            sync();
            load_more_input();
            pos = cur_pos_;
            avail = avail_;
        }
    }
    sync();
    return emit(coder, true);
}

// At distance 1 the match taken at `pos` - 1 covers a run of one byte from
// `pos` - 2 on, and `n` (more than 2) of its strings remain to be inserted
// from `pos` + 1: all but the last two of them are those three bytes, with
// one hash, and join the chains here.  Returns the last one inserted.
uint32_t MatchFinder::link_run(uint32_t pos, uint32_t n) {
    uint16_t* const heads = hash_heads_.get();
    uint16_t* const links = chain_links_.get();
    const uint32_t run_hash = string_hash(window_.get() + pos);
    const uint32_t first = pos + 1;
    const uint32_t last = pos + n - 2;
    links[first & WMASK] = heads[run_hash];
    for (uint32_t q = first + 1; q <= last;) {
        const uint32_t at = q & WMASK;
        const uint32_t count = std::min(last + 1 - q, WSIZE - at);
        fill_sequence(links + at, count, static_cast<uint16_t>(q - 1));
        q += count;
    }
    heads[run_hash] = static_cast<uint16_t>(last);
    // Their first 8 bytes are the run's up to 5 positions sooner.
    if (use_classes_ && !classes_paused_ && classes_next_ <= first && n > 16) {
        enter_classes(first - 1);
        enter_run(first, last - 5);
    }
    return last;
}

// The lazy loop's search at `pos` from the chain's head `h`, with `avail`
// bytes of input left: the match's length, or less than 3 for none worth
// taking.
inline uint32_t MatchFinder::lazy_search(uint32_t h, uint32_t pos, uint32_t prev_len,
                                         uint32_t avail) {
    if (nice_len_ > avail) nice_len_ = avail;
    uint32_t m;
    if (use_classes_ && !classes_paused_ && avail >= MIN_LOOKAHEAD) {
        enter_classes(pos);
        m = std::min(search_classes(h, pos, prev_len), avail);
    } else {
        m = std::min(search_chain_outlined(h, pos, prev_len), avail);
    }
    if (m == MIN_MATCH && pos - match_pos_ > TOO_FAR) m = MIN_MATCH - 1;
    if (use_classes_) {
        span_misses_ += m < MIN_MATCH;
        if (pos - span_start_ >= CLASS_SPAN) review_classes(pos);
    }
    return m;
}

// Pauses the class chains after a span where more than 3 positions in 8
// were searched in vain (text stays under 1 in 4, random bytes around 1 in
// 2: only about 5 positions in 8 find a head within reach); resumes them
// after one where fewer than 1 in 8 were, or where the plain walk met more
// than 4 candidates a position.  On resuming, the positions within reach
// enter the chains before the next search, as they would have one by one.
void MatchFinder::review_classes(uint32_t pos) {
    const uint32_t span = pos - span_start_;
    if (!classes_paused_) {
        classes_paused_ = span_misses_ > span / 8 * 3;
    } else if (span_misses_ < span / 8 || span_steps_ > 4 * span) {
        classes_paused_ = false;
        classes_next_ = std::max(classes_next_, pos > MAX_DIST ? pos - MAX_DIST : 0);
    }
    span_start_ = pos;
    span_misses_ = 0;
    span_steps_ = 0;
}

// The lazy loop's string at `pos`, with `avail` bytes of input left, joins
// its 3-byte chain and, while they keep pace, the class chains; returns the
// 3-byte chain's head before it.
[[gnu::always_inline]] inline uint32_t MatchFinder::insert_string(uint32_t pos, uint32_t avail) {
    const uint32_t head = link_string(pos, string_hash(window_.get() + pos));
    if (classes_next_ == pos && use_classes_ && !classes_paused_ && avail >= MIN_LOOKAHEAD) {
        enter_position(pos, head);
        classes_next_ = pos + 1;
    }
    return head;
}

// The `n` strings from `pos` + 1 on, inside a match the lazy loop took,
// join the 3-byte chains (those with three bytes before `input_end`) and,
// while they keep pace, the class chains.  Returns the last chain head met,
// or `h` when none was.
[[gnu::always_inline]] inline uint32_t MatchFinder::insert_inside(uint32_t pos, uint32_t n,
                                                                  uint32_t input_end, uint32_t h) {
    if (use_classes_ && !classes_paused_ && pos + n + 8 <= input_end) {
        // Those before them enter the class chains first.
        enter_classes(pos);
        return insert_entering(pos, n);
    }
    const uint8_t* const window = window_.get();
    // Each string's hash follows from the one before it.
    uint32_t hash = string_hash(window + pos + 1);
    for (; n != 0; --n) {
        ++pos;
        if (pos + MIN_MATCH <= input_end) h = link_string(pos, hash);
        hash = ((hash << 5) ^ window[pos + MIN_MATCH]) & HASH_MASK;
    }
    return h;
}

template <class Sink>
uint64_t MatchFinder::lazy_loop(Sink& sink) {
    uint8_t* const window = window_.get();
    uint32_t pos = cur_pos_;
    uint32_t avail = avail_;
    auto sync = [&] {
        cur_pos_ = pos;
        avail_ = avail;
    };
    auto flush = [&] {
        sync();
        return end_block(sink);
    };
    uint32_t m = start_state_.prev_len;
    uint32_t h = 0;
    bool pending = start_state_.pending;  // the byte before pos still awaits its literal
    while (avail > 0) {
        if constexpr (Sink::records) {
            if (sink.iteration(window_base_ + pos, m)) {
                sync();
                end_segment(sink.parse, m, pending);
                return 0;
            }
        }
        if (avail >= MIN_MATCH) h = insert_string(pos, avail);
        prefetch_next(pos);
        const uint32_t prev_len = m;
        const uint32_t prev_pos = match_pos_;
        m = MIN_MATCH - 1;
        if (h != 0 && prev_len < lazy_limit_ && within_reach(h, pos)) {
            m = lazy_search(h, pos, prev_len, avail);
        }
        if (prev_len >= MIN_MATCH && m <= prev_len) {
            // The held match is at least as good: take it.
            const uint32_t input_end = pos + avail;
            bool full = sink.match(pos - 1 - prev_pos, prev_len - MIN_MATCH, pos - block_origin_);
            avail -= prev_len - 1;
            uint32_t n = prev_len - 2;
            if (prev_pos + 2 == pos && n > 2) {
                pos = link_run(pos, n);
                n = 2;
            }
            h = insert_inside(pos, n, input_end, h);
            pos += n + 1;
            pending = false;
            m = MIN_MATCH - 1;
            if (full && !flush()) return 0;
        } else if (pending) {
            if (sink.literal(window[pos - 1], pos - block_origin_) && !flush()) return 0;
            ++pos;
            --avail;
        } else {
            pending = true;
            ++pos;
            --avail;
        }
        if (avail < MIN_LOOKAHEAD) {
            sync();
            load_more_input();
            pos = cur_pos_;
            avail = avail_;
        }
    }
    sync();
    return end_input(sink, pending);
}

// Ends the block the sink asked to end; false when the output failed.
template <class Sink>
bool MatchFinder::end_block(Sink& sink) {
    if constexpr (!Sink::records) {
        emit(sink.coder, false);
        return sink.coder.error() == E_OK;
    }
    return true;
}

// The input's last byte, when held back, goes after the loop, and the last
// block ends with the input.
template <class Sink>
uint64_t MatchFinder::end_input(Sink& sink, bool pending) {
    const uint8_t held = pending ? window_[cur_pos_ - 1] : 0;
    if constexpr (Sink::records) {
        if (pending) (void)sink.literal(held, 0);
        sink.parse.end = window_base_ + cur_pos_;
        sink.parse.end_state = ParseState{};
        sink.parse.to_input_end = true;
        return 0;
    } else {
        if (pending) (void)sink.coder.tally_literal(held, block_input());
        return emit(sink.coder, true);
    }
}

void MatchFinder::end_segment(SegmentParse& parse, uint32_t prev_len, bool pending) {
    // A held literal is the next item whatever the iteration finds.
    if (pending && prev_len < MIN_MATCH) {
        parse.items.push_back(window_[cur_pos_ - 1]);
        pending = false;
    }
    parse.end = window_base_ + cur_pos_;
    parse.end_state = ParseState{prev_len, window_base_ + match_pos_, pending};
}

}  // namespace kuv
