// The match finder.
//
// The input runs through a 64 KB window of two 32 KB halves.  Every position
// with at least three bytes ahead is inserted into a hash table keyed by its
// next three bytes: hash_heads holds the latest position of each hash value,
// and chain_links (indexed by position modulo 32 KB) the previous position
// with the same value, so each head starts a chain of ever older candidates.
// Position 0 doubles as the end of a chain, which is why the very first
// string of an entry is never offered as a match.
//
// search_chain walks the chain from the newest candidate, rejecting most at
// once by their first two bytes and the two bytes around the best length so
// far, and measures the others (eight bytes at a time here); it stops after
// the level's number of candidates, at the distance limit, or when a match is
// "nice" enough.  Levels 1-3 take each match found at once (greedy).  Levels
// 4-9 evaluate lazily: a match is held back one position, and if the next
// position starts a longer match the held one is dropped for a literal.
//
// The long searches of levels 6-9 (standard build) reach the same result
// with fewer steps.  Once a match of 3 bytes or more is known, only a
// candidate that shares the scanned string's first 4 bytes can beat it (its
// first 8 bytes once the best is 7 or more), so the search walks a chain of
// just those: every position also enters a chain per hash of its first 4 and
// of its first 8 bytes.  A candidate is then taken only when its leading
// bytes really equal the string's, and it is where the 3-byte chain would
// have met it: each position carries its number in its 3-byte chain, so the
// difference of two numbers is the count of chain steps between them, and
// the walk stops where the 3-byte walk would have run out of steps or
// distance.  Every candidate passed over has a match of 3 bytes or less (7
// or less) and could not have replaced the best, so the match found, and
// which of equal matches, is the 3-byte walk's.
//
// When the current position nears the window's end, the upper half is moved
// down, every table entry is lowered by 32 KB (entries that fall off become
// 0), and fresh input fills the upper half.  After the input has ended the
// window no longer slides, so the search may compare past its end: the
// window carries zeroed slack for that.
//
// In a run of one byte every position has the same strings.  The match that
// covers a run is at distance 1, and the positions inside it join the hash
// chain and the class chains as a sequence, each linked to the one before,
// with no hash to compute; the chains are those one position at a time
// gives.
//
// Between entries the heads go back to 0.  A small entry, whose window never
// slid, sets only the heads of the strings its window still holds, so those
// are cleared one by one instead of the whole tables; and an input known to
// be small parses without the class chains, which cost more than they save
// on a few kilobytes.
#include "compress/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/errors.h"

namespace kuv {

const LevelConfig LEVEL_TABLE[10] = {
    {0, 0, 0, 0},          // not used
    {4, 4, 8, 4},          // 1: greedy
    {4, 5, 16, 8},         // 2
    {4, 6, 32, 32},        // 3
    {4, 4, 16, 16},        // 4: lazy
    {8, 16, 32, 32},       // 5
    {8, 16, 128, 128},     // 6
    {8, 32, 128, 256},     // 7
    {32, 128, 258, 1024},  // 8
    {32, 258, 258, 4096},  // 9
};

namespace {

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the first differing byte of two words loaded from memory.
inline unsigned first_difference(uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(x)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(x)) / 8;
    }
}

// Lowers every position of a table by WSIZE; those below become 0 (the end of
// a chain).  `count` is a multiple of 16.  The wide form where the processor
// has it, chosen at run time; both compute the same values.
void lower_positions_plain(uint16_t* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        uint16_t v = table[i];
        table[i] = static_cast<uint16_t>(v >= WSIZE ? v - WSIZE : 0);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lower_positions_avx2(uint16_t* table, std::size_t count) {
    const __m256i step = _mm256_set1_epi16(static_cast<short>(WSIZE));
    for (std::size_t i = 0; i < count; i += 16) {
        auto* p = reinterpret_cast<__m256i*>(table + i);
        _mm256_storeu_si256(p, _mm256_subs_epu16(_mm256_loadu_si256(p), step));
    }
}

void lower_positions(uint16_t* table, std::size_t count) {
    static const bool wide = __builtin_cpu_supports("avx2") != 0;
    if (wide) {
        lower_positions_avx2(table, count);
    } else {
        lower_positions_plain(table, count);
    }
}
#else
void lower_positions(uint16_t* table, std::size_t count) {
    lower_positions_plain(table, count);
}
#endif

static_assert(HASH_SIZE % 16 == 0 && WSIZE % 16 == 0 && CLASS_HASH_SIZE % 16 == 0);

// The length of the match at `match` for the string at `scan`, whose first 2
// bytes are known to be equal: 8 bytes at a time from offset 2; the 32 words
// cover offsets 2-257 exactly, so the length never exceeds 258.
inline uint32_t match_length(const uint8_t* scan, const uint8_t* match) {
    uint32_t len = 2;
    for (;;) {
        uint64_t diff = load64(scan + len) ^ load64(match + len);
        if (diff != 0) return len + first_difference(diff);
        len += 8;
        if (len >= MAX_MATCH) return len;
    }
}

inline uint32_t class_hash4(const uint8_t* p) {
    return (load32(p) * 0x9E3779B1u) >> (32 - CLASS_HASH_BITS);
}

inline uint32_t class_hash8(const uint8_t* p) {
    return static_cast<uint32_t>((load64(p) * 0x9E3779B97F4A7C15u) >> (64 - CLASS_HASH_BITS));
}

// Writes start, start + 1, ... to `count` entries from `table`.
inline void fill_sequence(uint16_t* table, uint32_t count, uint16_t start) {
    for (uint32_t i = 0; i < count; ++i) table[i] = static_cast<uint16_t>(start + i);
}

// The searches long enough for the class chains to pay: levels 6-9.
constexpr uint32_t CLASS_CHAIN_MIN = 128;
// The smallest input known in advance that takes the class chains.
constexpr uint64_t CLASS_INPUT_MIN = 16 * 1024;
// The most positions a parse may have reached for its heads to be cleared
// string by string rather than as whole tables.
constexpr uint32_t CLEAR_BY_STRING_MAX = 16 * 1024;

}  // namespace

MatchFinder::MatchFinder() = default;
MatchFinder::~MatchFinder() = default;

int MatchFinder::deflate_init(int level, uint16_t& flags, DeflateInput& input,
                              SlideCallback slide_callback, const char*& detail) {
    if (level < 1 || level > 9) {
        detail = "bad pack level";
        return E_INTERNAL;
    }
    if (!window_) {
        // Zeroed so that comparisons past the valid input read defined bytes.
        window_.reset(new (std::nothrow) uint8_t[WINDOW_SIZE + WINDOW_SLACK]());
        if (!window_) {
            detail = "window allocation";
            return E_NO_MEMORY;
        }
    }
    if (!chain_links_) {
        chain_links_.reset(new (std::nothrow) uint16_t[WSIZE]());
        hash_heads_.reset(new (std::nothrow) uint16_t[HASH_SIZE]);
        if (!chain_links_ || !hash_heads_) {
            chain_links_.reset();
            hash_heads_.reset();
            detail = "hash table allocation";
            return E_NO_MEMORY;
        }
        std::fill(hash_heads_.get(), hash_heads_.get() + HASH_SIZE, uint16_t{0});
        heads_clean_ = true;
    }
    clear_heads();

    const LevelConfig& row = LEVEL_TABLE[level];
    good_len_ = row.good_len;
    lazy_limit_ = row.lazy_limit;
    nice_len_ = row.nice_len;
    chain_limit_ = row.chain_limit;
    // Without the memory for the class chains the plain search gives the
    // same bytes; so it does for an input known to be small, where entering
    // every position in two more chains costs more than the search saves.
    const uint64_t known = input.known_size();
    use_classes_ = !SMALL_BUILD && shortcuts_allowed_ && chain_limit_ >= CLASS_CHAIN_MIN &&
                   (known == 0 || known >= CLASS_INPUT_MIN) && allocate_classes();
    classes_next_ = 0;
    level_ = level;
    flags = static_cast<uint16_t>(flags | level_flag_bits(level));

    input_ = &input;
    slide_callback_ = slide_callback;
    cur_pos_ = 0;
    block_origin_ = 0;
    match_pos_ = 0;
    window_base_ = 0;
    start_state_ = ParseState{};

    uint32_t n = input.read(window_.get(), WSIZE);
    if (n == 0 || n == DEFLATE_READ_FAILED) {
        at_eof_ = true;
        avail_ = 0;
    } else {
        avail_ = std::min(n, WSIZE);
        at_eof_ = false;
        if (avail_ < MIN_LOOKAHEAD) load_more_input();
    }
    hash_val_ = ((uint32_t{window_[0]} << HASH_SHIFT) ^ window_[1]) & HASH_MASK;
    return E_OK;
}

void MatchFinder::deflate_free() {
    window_.reset();
    chain_links_.reset();
    hash_heads_.reset();
    classes_.reset();
    classes_next_ = 0;
}

bool MatchFinder::allocate_classes() {
    if (!classes_) {
        classes_.reset(new (std::nothrow) Classes);
        if (!classes_) return false;
        std::fill(std::begin(classes_->heads4), std::end(classes_->heads4), uint16_t{0});
        std::fill(std::begin(classes_->heads8), std::end(classes_->heads8), uint16_t{0});
    }
    return true;
}

// The heads of the previous parse go back to 0.  While its window never slid
// and still holds its input, the heads it set are those of the strings at the
// positions it reached, and a small input clears them string by string; any
// other takes the whole tables.
void MatchFinder::clear_heads() {
    const uint32_t reached = cur_pos_ + avail_;
    const bool by_string = window_base_ == 0 && reached <= CLEAR_BY_STRING_MAX;
    if (!heads_clean_) {
        uint16_t* const heads = hash_heads_.get();
        if (by_string) {
            const uint8_t* w = window_.get();
            for (uint32_t p = 0; p < reached; ++p) {
                heads[((uint32_t{w[p]} << (2 * HASH_SHIFT)) ^ (uint32_t{w[p + 1]} << HASH_SHIFT) ^
                       w[p + 2]) &
                      HASH_MASK] = 0;
            }
        } else {
            std::fill(heads, heads + HASH_SIZE, uint16_t{0});
        }
    }
    if (classes_ && (classes_next_ != 0 || window_base_ != 0)) {
        Classes& k = *classes_;
        if (by_string) {
            const uint8_t* w = window_.get();
            for (uint32_t p = 0; p < classes_next_; ++p) {
                k.heads4[class_hash4(w + p)] = 0;
                k.heads8[class_hash8(w + p)] = 0;
            }
        } else {
            std::fill(std::begin(k.heads4), std::end(k.heads4), uint16_t{0});
            std::fill(std::begin(k.heads8), std::end(k.heads8), uint16_t{0});
        }
    }
    heads_clean_ = false;
    classes_next_ = 0;
}

void MatchFinder::slide() {
    uint8_t* w = window_.get();
    std::memcpy(w, w + WSIZE, WSIZE);
    match_pos_ = match_pos_ >= WSIZE ? match_pos_ - WSIZE : 0;
    cur_pos_ -= WSIZE;
    block_origin_ -= WSIZE;
    window_base_ += WSIZE;
    lower_positions(hash_heads_.get(), HASH_SIZE);
    lower_positions(chain_links_.get(), WSIZE);
    if (use_classes_) {
        lower_positions(classes_->heads4, CLASS_HASH_SIZE);
        lower_positions(classes_->heads8, CLASS_HASH_SIZE);
        lower_positions(classes_->links4, WSIZE);
        lower_positions(classes_->links8, WSIZE);
        // Positions that left the window before they were entered can never
        // be candidates again.
        classes_next_ = classes_next_ >= WSIZE ? classes_next_ - WSIZE : 0;
    }
    slide_callback_(window_base_ + cur_pos_);
}

void MatchFinder::load_more_input() {
    while (avail_ < MIN_LOOKAHEAD && !at_eof_) {
        // The free space at the window's end, as the reader's 16-bit count:
        // 0xFFFF is the reader's failure value, so it is asked for one less.
        uint32_t more = (WINDOW_SIZE - avail_ - cur_pos_) & 0xFFFF;
        if (more == 0xFFFF) {
            more = 0xFFFE;
        } else if (cur_pos_ >= WSIZE + MAX_DIST) {
            slide();
            more += WSIZE;
        }
        uint32_t n = input_->read(window_.get() + cur_pos_ + avail_, more);
        if (n == 0 || n == DEFLATE_READ_FAILED) {
            at_eof_ = true;
        } else {
            avail_ += std::min(n, more);
        }
    }
}

[[gnu::always_inline]] inline uint32_t MatchFinder::search_chain(uint32_t candidate, uint32_t pos,
                                                                 uint32_t prev_len) {
    uint32_t chain = chain_limit_;
    if (prev_len >= good_len_) chain >>= 2;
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
    return best;
}

// The lazy loop runs faster with the search as a call of its own, the greedy
// loop (short chains, one search per match) with it inlined.
[[gnu::noinline]] uint32_t MatchFinder::search_chain_outlined(uint32_t candidate, uint32_t pos,
                                                              uint32_t prev_len) {
    return search_chain(candidate, pos, prev_len);
}

// Enters positions `p` to `last`, all with the same 8 bytes (a run of one
// byte), when every position before `p` is in: they have the same strings,
// so the same hashes, and each is linked to the one before.  Entering them
// before the search reaches them gives the chains the search would find.
void MatchFinder::enter_run(uint32_t p, uint32_t last) {
    Classes& k = *classes_;
    const uint8_t* window = window_.get();
    const uint8_t* s = window + p;
    const uint32_t h3 =
        ((uint32_t{s[0]} << (2 * HASH_SHIFT)) ^ (uint32_t{s[1]} << HASH_SHIFT) ^ s[2]) & HASH_MASK;
    const uint32_t h4 = class_hash4(s);
    const uint32_t h8 = class_hash8(s);
    uint16_t number = k.inserted[h3];
    const uint32_t slot = p & WMASK;
    k.number[slot] = ++number;
    k.links4[slot] = k.heads4[h4];
    k.links8[slot] = k.heads8[h8];
    for (uint32_t q = p + 1; q <= last;) {
        const uint32_t at = q & WMASK;
        const uint32_t count = std::min(last + 1 - q, WSIZE - at);
        fill_sequence(k.number + at, count, static_cast<uint16_t>(number + 1));
        fill_sequence(k.links4 + at, count, static_cast<uint16_t>(q - 1));
        fill_sequence(k.links8 + at, count, static_cast<uint16_t>(q - 1));
        number = static_cast<uint16_t>(number + count);
        q += count;
    }
    k.inserted[h3] = number;
    k.heads4[h4] = static_cast<uint16_t>(last);
    k.heads8[h8] = static_cast<uint16_t>(last);
    classes_next_ = last + 1;
}

void MatchFinder::enter_classes(uint32_t pos) {
    Classes& k = *classes_;
    const uint8_t* window = window_.get();
    for (uint32_t p = classes_next_; p <= pos; ++p) {
        const uint8_t* s = window + p;
        const uint32_t slot = p & WMASK;
        const uint32_t h3 =
            ((uint32_t{s[0]} << (2 * HASH_SHIFT)) ^ (uint32_t{s[1]} << HASH_SHIFT) ^ s[2]) &
            HASH_MASK;
        k.number[slot] = ++k.inserted[h3];
        const uint32_t h4 = class_hash4(s);
        k.links4[slot] = k.heads4[h4];
        k.heads4[h4] = static_cast<uint16_t>(p);
        const uint32_t h8 = class_hash8(s);
        k.links8[slot] = k.heads8[h8];
        k.heads8[h8] = static_cast<uint16_t>(p);
    }
    if (pos + 1 > classes_next_) classes_next_ = pos + 1;
}

// enter_classes for a segment's history, where runs of one byte enter whole.
void MatchFinder::enter_history(uint32_t pos) {
    const uint8_t* window = window_.get();
    uint32_t p = classes_next_;
    while (p <= pos) {
        // The next position with the same 8 bytes as the one after it.
        uint32_t r = p;
        while (r < pos && load64(window + r) != load64(window + r + 1)) ++r;
        if (r >= pos) {
            enter_classes(pos);
            return;
        }
        const uint64_t v = load64(window + r);
        uint32_t last = r + 1;
        while (last < pos && load64(window + last + 1) == v) ++last;
        if (r > p) enter_classes(r - 1);
        enter_run(r, last);
        p = last + 1;
    }
}

uint32_t MatchFinder::search_classes(uint32_t candidate, uint32_t pos, uint32_t prev_len) {
    uint32_t chain = chain_limit_;
    if (prev_len >= good_len_) chain >>= 2;
    const uint32_t limit = pos > MAX_DIST ? pos - MAX_DIST : 0;
    uint32_t best = prev_len;
    const uint8_t* window = window_.get();
    const uint8_t* scan = window + pos;
    const uint32_t nice = nice_len_;
    const Classes& k = *classes_;

    // The position the walk goes on from: the string itself, or the last
    // candidate that improved the best.
    uint32_t from = pos;
    if (best < MIN_MATCH) {
        // No match known yet: the 3-byte chain up to the first match.
        const uint16_t* links = chain_links_.get();
        const uint16_t scan_start = load16(scan);
        uint32_t c = candidate;
        uint32_t left = chain;
        for (;;) {
            const uint8_t* match = window + c;
            if (load16(match) == scan_start && match[2] == scan[2]) {
                best = match_length(scan, match);
                match_pos_ = c;
                if (best >= nice) return best;
                from = c;
                break;
            }
            c = links[c & WMASK];
            if (c <= limit || --left == 0) return best;
        }
    }

    const uint16_t pos_number = k.number[pos & WMASK];
    const uint32_t scan4 = load32(scan);
    const uint64_t scan8 = load64(scan);
    uint16_t scan_end = load16(scan + best - 1);
    for (;;) {
        // The class of the first 8 bytes once the best is 7 or more, else of
        // the first 4.  A best this long came from a member of the class;
        // a shorter one means no member is newer than it, so the walk may
        // start again from the string.
        const bool eight = best >= 7;
        const uint16_t* links = eight ? k.links8 : k.links4;
        const uint32_t start = best >= (eight ? 8u : 4u) ? from : pos;
        uint32_t q = links[start & WMASK];
        for (;;) {
            if (q <= limit && q != candidate) return best;
            const uint8_t* match = window + q;
            const bool member = eight ? load64(match) == scan8 : load32(match) == scan4;
            if (member) {
                // Its place in the 3-byte chain: the head is step 0.
                const uint32_t step = static_cast<uint16_t>(pos_number - k.number[q & WMASK] - 1);
                if (step >= chain) return best;
                if (load16(match + best - 1) == scan_end) {
                    const uint32_t len = match_length(scan, match);
                    if (len > best) {
                        match_pos_ = q;
                        best = len;
                        if (len >= nice) return best;
                        scan_end = load16(scan + best - 1);
                        from = q;
                        if (!eight && best >= 7) break;  // on in the 8-byte class
                    }
                }
            }
            q = links[q & WMASK];
        }
    }
}

uint64_t MatchFinder::emit(BlockCoder& coder, bool last) {
    uint64_t size = coder.emit_block(block_start(), static_cast<uint64_t>(block_input()), last);
    block_origin_ = cur_pos_;
    return size;
}

namespace {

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
        uint32_t hash = hash_val_;
        for (uint32_t p = 0; p < cur_pos_ && p + MIN_MATCH <= input_end; ++p) {
            hash = ((hash << HASH_SHIFT) ^ window[p + 2]) & HASH_MASK;
            chain_links_[p & WMASK] = hash_heads_[hash];
            hash_heads_[hash] = static_cast<uint16_t>(p);
        }
        hash_val_ = hash;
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

uint64_t MatchFinder::greedy_loop(BlockCoder& coder) {
    uint8_t* const window = window_.get();
    uint16_t* const heads = hash_heads_.get();
    uint16_t* const links = chain_links_.get();
    uint32_t pos = cur_pos_;
    uint32_t avail = avail_;
    uint32_t hash = hash_val_;
    auto insert = [&](uint32_t p) {
        hash = ((hash << HASH_SHIFT) ^ window[p + 2]) & HASH_MASK;
        uint32_t head = heads[hash];
        links[p & WMASK] = static_cast<uint16_t>(head);
        heads[hash] = static_cast<uint16_t>(p);
        return head;
    };
    auto sync = [&] {
        cur_pos_ = pos;
        avail_ = avail;
        hash_val_ = hash;
    };
    uint32_t m = 0;
    uint32_t h = 0;
    while (avail > 0) {
        if (avail >= MIN_MATCH) h = insert(pos);
        if (h != 0 && within_reach(h, pos)) {
            if (nice_len_ > avail) nice_len_ = avail;
            m = std::min(search_chain(h, pos, MIN_MATCH - 1), avail);
        }
        bool flush;
        if (m >= MIN_MATCH) {
            flush = coder.tally_match(pos - match_pos_, m - MIN_MATCH, pos - block_origin_);
            avail -= m;
            if (m <= lazy_limit_ && avail >= MIN_MATCH) {
                // The strings inside a short match join the chains.
                while (--m != 0) h = insert(++pos);
                ++pos;
            } else {
                pos += m;
                m = 0;
                hash = ((uint32_t{window[pos]} << HASH_SHIFT) ^ window[pos + 1]) & HASH_MASK;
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

template <class Sink>
uint64_t MatchFinder::lazy_loop(Sink& sink) {
    uint8_t* const window = window_.get();
    uint16_t* const heads = hash_heads_.get();
    uint16_t* const links = chain_links_.get();
    uint32_t pos = cur_pos_;
    uint32_t avail = avail_;
    uint32_t hash = hash_val_;
    auto insert = [&](uint32_t p) {
        hash = ((hash << HASH_SHIFT) ^ window[p + 2]) & HASH_MASK;
        uint32_t head = heads[hash];
        links[p & WMASK] = static_cast<uint16_t>(head);
        heads[hash] = static_cast<uint16_t>(p);
        return head;
    };
    auto sync = [&] {
        cur_pos_ = pos;
        avail_ = avail;
        hash_val_ = hash;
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
        if (avail >= MIN_MATCH) h = insert(pos);
        const uint32_t prev_len = m;
        const uint32_t prev_pos = match_pos_;
        m = MIN_MATCH - 1;
        if (h != 0 && prev_len < lazy_limit_ && within_reach(h, pos)) {
            if (nice_len_ > avail) nice_len_ = avail;
            if (use_classes_ && avail >= MIN_LOOKAHEAD) {
                enter_classes(pos);
                m = std::min(search_classes(h, pos, prev_len), avail);
            } else {
                m = std::min(search_chain_outlined(h, pos, prev_len), avail);
            }
            if (m == MIN_MATCH && pos - match_pos_ > TOO_FAR) m = MIN_MATCH - 1;
        }
        if (prev_len >= MIN_MATCH && m <= prev_len) {
            // The held match is at least as good: take it.
            const uint32_t input_end = pos + avail;
            bool full = sink.match(pos - 1 - prev_pos, prev_len - MIN_MATCH, pos - block_origin_);
            avail -= prev_len - 1;
            uint32_t n = prev_len - 2;
            if (prev_pos + 2 == pos && n > 2) {
                // At distance 1 the match covers a run of one byte from
                // pos - 2 on: the strings inside it, all but the last two,
                // are those three bytes, with one hash.
                const uint32_t c = window[pos];
                const uint32_t run_hash =
                    ((c << (2 * HASH_SHIFT)) ^ (c << HASH_SHIFT) ^ c) & HASH_MASK;
                const uint32_t first = pos + 1;
                const uint32_t last = pos + n - 2;
                // Their first 8 bytes are the run's up to 5 positions sooner.
                if (use_classes_ && classes_next_ <= first && n > 16) {
                    enter_classes(first - 1);
                    enter_run(first, last - 5);
                }
                links[first & WMASK] = heads[run_hash];
                for (uint32_t q = first + 1; q <= last;) {
                    const uint32_t at = q & WMASK;
                    const uint32_t count = std::min(last + 1 - q, WSIZE - at);
                    fill_sequence(links + at, count, static_cast<uint16_t>(q - 1));
                    q += count;
                }
                heads[run_hash] = static_cast<uint16_t>(last);
                hash = run_hash;
                pos = last;
                n = 2;
            }
            for (; n != 0; --n) {
                ++pos;
                if (pos + MIN_MATCH <= input_end) h = insert(pos);
            }
            ++pos;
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
