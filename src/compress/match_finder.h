// The deflate match finder: the sliding window over an entry's input, the
// hash chains of 3-byte strings, the greedy (levels 1-3) and lazy (levels
// 4-9) parsing loops, feeding literals and matches to the block coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/build_sizes.h"
#include "compress/deflater.h"
#include "compress/trees.h"

namespace kuv {

inline constexpr uint32_t WSIZE = 32768;            // the distance range; the slide step
inline constexpr uint32_t WINDOW_SIZE = 2 * WSIZE;  // two halves
inline constexpr uint32_t WMASK = WSIZE - 1;
inline constexpr uint32_t MIN_MATCH = 3;
inline constexpr uint32_t MAX_MATCH = 258;
// Input kept ahead of the current position while the input lasts: a whole
// match plus the next string's first bytes.
inline constexpr uint32_t MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
// The farthest match considered, so that the lookahead never leaves the
// window before it slides.
inline constexpr uint32_t MAX_DIST = WSIZE - MIN_LOOKAHEAD;
// Lazy levels drop a 3-byte match farther than this: it costs more than three
// literals.
inline constexpr uint32_t TOO_FAR = 4096;
// Hash values of the 4- and 8-byte class chains.
inline constexpr std::size_t CLASS_HASH_SIZE = std::size_t{1} << CLASS_HASH_BITS;
// The 8-byte class's heads, 16 unused entries where the build has none.
inline constexpr std::size_t CLASS8_HASH_SIZE = CLASS_EIGHT ? CLASS_HASH_SIZE : 16;
// A window position's record in the class chains, in 16-bit words: its link
// in the 4-byte class, its number in its 3-byte chain, and, in the standard
// build, its link in the 8-byte class and its link two steps down the 4-byte
// class (8 bytes, so that a record never straddles a cache line).  Every
// word but the number is a position.
inline constexpr std::size_t SLOT_LINK4 = 0;
inline constexpr std::size_t SLOT_NUMBER = 1;
inline constexpr std::size_t SLOT_LINK8 = 2;
inline constexpr std::size_t SLOT_SKIP4 = 3;
inline constexpr std::size_t SLOT_WORDS = CLASS_EIGHT ? 4 : 2;
// Zeroed bytes behind the window.  Once the input has ended the window stops
// sliding, and a search near its end compares up to MAX_MATCH bytes past the
// current position, 8 at a time.
inline constexpr uint32_t WINDOW_SLACK = MAX_MATCH + 8;
static_assert(MAX_DIST == 32506 && WSIZE + MAX_DIST == 65274);

// One row of the level table.
struct LevelConfig {
    uint16_t good_len;     // a previous match this long quarters the chain search
    uint16_t lazy_limit;   // lazy: no search after a match this long; greedy: longest
                           // match whose inner strings are inserted
    uint16_t nice_len;     // a match this long ends the search
    uint16_t chain_limit;  // candidates examined at most
};

// Rows 1-9 (row 0 is not used).
extern const LevelConfig LEVEL_TABLE[10];

// The general-purpose flag bits a level sets: 4 for levels 1-2, 2 for 8-9.
inline uint16_t level_flag_bits(int level) {
    return level <= 2 ? 4 : level >= 8 ? 2 : 0;
}

// Where a lazy parse stands when an iteration begins, in input positions.
struct ParseState {
    uint32_t prev_len = MIN_MATCH - 1;  // the match found one position back (< 3: none)
    uint64_t match_pos = 0;             // where that match starts, when prev_len >= 3
    bool pending = false;               // the byte before still awaits its literal
};

// One stretch of the input parsed on its own (levels 4-9): the block items
// from `start` on, as the lazy parse makes them from `start_state`, up to its
// first iteration at or past `stop`.  Items are BlockCoder words: a literal
// byte, or MATCH_ITEM with (distance - 1) << 9 and length - 3.
struct SegmentParse {
    static constexpr uint32_t MATCH_ITEM = 0x100;

    uint64_t start = 0;
    uint64_t stop = 0;
    ParseState start_state;
    // When given, the parse also stops at the first position where both it
    // and this parse are settled (its held literal, if any, taken first).
    const SegmentParse* meet = nullptr;

    std::vector<uint32_t> items;
    // Bit (p - start) is set where an iteration began at p with no match of 3
    // or more held: any two parses in that state at p go on alike.
    std::vector<uint64_t> settled;
    uint64_t end = 0;  // where the parse stopped
    ParseState end_state;
    bool to_input_end = false;  // it ran to the end of the input

    bool settled_at(uint64_t pos) const {
        const uint64_t bit = pos - start;
        return pos >= start && pos < end && ((settled[bit >> 6] >> (bit & 63)) & 1) != 0;
    }
};

// The input a parse of `stop` needs past it: a whole match started before it
// and a full lookahead behind that.
inline constexpr uint32_t SEGMENT_TAIL = 1024;
static_assert(SEGMENT_TAIL >= MAX_MATCH + MIN_LOOKAHEAD);

class MatchFinder {
  public:
    MatchFinder();
    ~MatchFinder();
    MatchFinder(const MatchFinder&) = delete;
    MatchFinder& operator=(const MatchFinder&) = delete;

    // Starts an entry: checks the level, allocates the window and the hash
    // tables on first use, clears the hash heads, ORs the level's bits into
    // `flags` (4 for levels 1-2, 2 for 8-9) and reads the first 32768 bytes.
    // Returns E_OK; E_INTERNAL ("bad pack level"); E_NO_MEMORY ("window
    // allocation", "hash table allocation"), the text through `detail`.
    [[nodiscard]] int deflate_init(int level, uint16_t& flags, DeflateInput& input,
                                   SlideCallback slide_callback, const char*& detail);

    // Parses the whole input into `coder`, emitting the blocks; returns the
    // compressed size (the last emit_block's result).  A failure of the coder
    // stops the run early; the caller reads it from the coder.
    uint64_t deflate_run(BlockCoder& coder);

    // Parses `parse` (levels 4-9) from `data`, which holds the input from
    // position `data_start` = parse.start - min(parse.start, WSIZE) on: up to
    // parse.stop + SEGMENT_TAIL, or, with `ends_input`, all the rest of it.
    // Hash chains and searches behave exactly as in a deflate_run of the
    // whole input, so from any position both parses are settled at, they
    // give the same items.  Returns deflate_init's codes.
    [[nodiscard]] int parse_segment(int level, const uint8_t* data, std::size_t size,
                                    bool ends_input, SegmentParse& parse, const char*& detail);

    // Frees the window and the hash tables.
    void deflate_free();

    // Whether the next deflate_init may use the class chains (see
    // Deflater::set_search_shortcuts).
    void set_search_shortcuts(bool allowed) { shortcuts_allowed_ = allowed; }

  private:
    // Whether head `h` is close enough to search from at `pos`.  The distance
    // is taken as a 16-bit window offset: a head left over from before a
    // slide (only possible once fewer than 3 bytes remain) then wraps like
    // any other.
    static bool within_reach(uint32_t h, uint32_t pos) {
        return static_cast<uint16_t>(pos - h) <= MAX_DIST;
    }
    // Starts loading where the search at `pos` + 1 begins, while the one at
    // `pos` runs: most searches end in a branch the processor cannot
    // foresee, and it would reach that load only after it.  The class walk
    // begins at the newest string with the next position's 4-byte hash.
    void prefetch_next(uint32_t pos) const;
    // The longest match for the string at `pos` along the chain from
    // `candidate`, if longer than `prev_len` (else `prev_len`); its position
    // goes to match_pos_.
    template <bool Counted>
    uint32_t search_chain(uint32_t candidate, uint32_t pos, uint32_t prev_len);
    // The same, counting its steps in span_steps_.
    uint32_t search_chain_outlined(uint32_t candidate, uint32_t pos, uint32_t prev_len);
    // The same result as search_chain, reached through the class chains
    // (see match_classes.cpp); only while the lookahead is full.
    uint32_t search_classes(uint32_t candidate, uint32_t pos, uint32_t prev_len);
    uint32_t near_match(uint32_t candidate, uint32_t pos, uint32_t prev_len, uint32_t chain);
    // Enters every position up to `pos` into the class chains.
    void enter_classes(uint32_t pos);
    void enter_position(uint32_t p, uint32_t prev3);
    // The string at `p`, of 3-byte hash `hash`, joins its chain; returns
    // the chain's head before it.
    uint32_t link_string(uint32_t p, uint32_t hash) {
        const uint32_t head = hash_heads_[hash];
        chain_links_[p & WMASK] = static_cast<uint16_t>(head);
        hash_heads_[hash] = static_cast<uint16_t>(p);
        return head;
    }
    uint32_t insert_entering(uint32_t pos, uint32_t n);
    void enter_run(uint32_t p, uint32_t last);
    void enter_history(uint32_t pos);
    uint32_t link_run(uint32_t pos, uint32_t n);
    uint32_t lazy_search(uint32_t h, uint32_t pos, uint32_t prev_len, uint32_t avail);
    uint32_t insert_string(uint32_t pos, uint32_t avail);
    uint32_t insert_inside(uint32_t pos, uint32_t n, uint32_t input_end, uint32_t h);
    // At the end of a span of positions: pauses or resumes the class chains.
    void review_classes(uint32_t pos);
    [[nodiscard]] bool allocate_classes();
    void clear_heads();
    void load_more_input();
    void slide();
    uint64_t greedy_loop(BlockCoder& coder);
    template <class Sink>
    uint64_t lazy_loop(Sink& sink);
    template <class Sink>
    bool end_block(Sink& sink);
    template <class Sink>
    uint64_t end_input(Sink& sink, bool pending);
    // Where a segment's parse stops: its end and the state it stops in.
    void end_segment(SegmentParse& parse, uint32_t prev_len, bool pending);
    uint64_t emit(BlockCoder& coder, bool last);
    const uint8_t* block_start() const {
        return block_origin_ >= 0 ? window_.get() + block_origin_ : nullptr;
    }
    int64_t block_input() const { return static_cast<int64_t>(cur_pos_) - block_origin_; }

    std::unique_ptr<uint8_t[]> window_;
    std::unique_ptr<uint16_t[]> chain_links_;
    std::unique_ptr<uint16_t[]> hash_heads_;

    // The class chains of the long searches (levels 6-9): for 4 and (the
    // standard build) for 8 leading bytes, the latest position per hash of
    // those bytes and, per position, the previous one with the same hash; and
    // the number of each position in its 3-byte hash chain (modulo 2^16).
    // The walk reads a candidate's link and number from one record.
    struct Classes {
        uint16_t heads4[CLASS_HASH_SIZE];
        uint16_t heads8[CLASS8_HASH_SIZE];
        uint16_t slots[WSIZE * SLOT_WORDS];
        // Per position, its link two steps down the 8-byte class.
        uint16_t skips8[CLASS_EIGHT ? WSIZE : 16];
        uint16_t* slot(uint32_t p) { return slots + (p & WMASK) * SLOT_WORDS; }
        const uint16_t* slot(uint32_t p) const { return slots + (p & WMASK) * SLOT_WORDS; }
    };
    std::unique_ptr<Classes> classes_;
    bool use_classes_ = false;
    bool shortcuts_allowed_ = true;
    uint32_t classes_next_ = 0;  // the first position not yet in the class chains
    // Over input that hardly compresses, most positions are searched, few
    // strings recur and the 3-byte chains are short: the plain walk then
    // costs less than entering every position in the class chains, which
    // pause until matches come back.  Searches count their misses (and,
    // while paused, their steps) over spans of positions.
    bool classes_paused_ = false;
    uint32_t span_start_ = 0;   // where the span began
    uint32_t span_misses_ = 0;  // searches since then that found no match
    uint32_t span_steps_ = 0;   // candidates the plain walk met since then
    bool heads_clean_ = false;  // hash_heads_ all 0 (just allocated)

    DeflateInput* input_ = nullptr;
    SlideCallback slide_callback_;
    int level_ = 0;
    uint32_t cur_pos_ = 0;
    uint32_t avail_ = 0;
    uint32_t match_pos_ = 0;
    int64_t block_origin_ = 0;
    uint64_t window_base_ = 0;  // input position of window_[0]
    ParseState start_state_;    // the lazy loop's state at cur_pos_
    bool at_eof_ = false;
    uint32_t good_len_ = 0;
    uint32_t lazy_limit_ = 0;
    uint32_t nice_len_ = 0;
    uint32_t chain_limit_ = 0;
};

}  // namespace kuv
