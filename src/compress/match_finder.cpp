// The match finder.
//
// The input runs through a 64 KB window of two 32 KB halves.  Every position
// with at least three bytes ahead is inserted into a hash table keyed by its
// next three bytes: hash_heads holds the latest position of each hash value,
// and chain_links (indexed by position modulo 32 KB) the previous position
// with the same value, so each head starts a chain of ever older candidates.
// Position 0 doubles as the end of a chain, which is why the very first
// string of an entry is never offered as a match.  The search and the
// parsing loops are in match_parse.cpp, the class chains of the long searches
// in match_classes.cpp.
//
// When the current position nears the window's end, the upper half is moved
// down, every table entry is lowered by 32 KB (entries that fall off become
// 0), and fresh input fills the upper half.  After the input has ended the
// window no longer slides, so the search may compare past its end: the
// window carries zeroed slack for that.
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
#include "compress/match_words.h"

namespace kuv {

using namespace match_words;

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

// Lowers every position of a table by WSIZE; those below become 0 (the end of
// a chain).  `count` is a multiple of 16.  The wide form where the processor
// has it, chosen at run time; both compute the same values.
void lower_positions_plain(uint16_t* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        uint16_t v = table[i];
        table[i] = static_cast<uint16_t>(v >= WSIZE ? v - WSIZE : 0);
    }
}

// The same for the class chains' records, whose numbers stay as they are.
void lower_links_plain(uint16_t* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i % SLOT_WORDS == SLOT_NUMBER) continue;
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

// The records' steps as one 64-bit lane: WSIZE in every word but the number.
constexpr int64_t record_steps() {
    uint64_t steps = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i % SLOT_WORDS != SLOT_NUMBER) steps |= uint64_t{WSIZE} << (16 * i);
    }
    return static_cast<int64_t>(steps);
}

__attribute__((target("avx2"))) void lower_links_avx2(uint16_t* table, std::size_t count) {
    static_assert(4 % SLOT_WORDS == 0 && std::endian::native == std::endian::little);
    const __m256i step = _mm256_set1_epi64x(record_steps());
    for (std::size_t i = 0; i < count; i += 16) {
        auto* p = reinterpret_cast<__m256i*>(table + i);
        _mm256_storeu_si256(p, _mm256_subs_epu16(_mm256_loadu_si256(p), step));
    }
}

bool has_avx2() {
    static const bool wide = __builtin_cpu_supports("avx2") != 0;
    return wide;
}

void lower_positions(uint16_t* table, std::size_t count) {
    if (has_avx2()) {
        lower_positions_avx2(table, count);
    } else {
        lower_positions_plain(table, count);
    }
}

void lower_links(uint16_t* table, std::size_t count) {
    if (has_avx2()) {
        lower_links_avx2(table, count);
    } else {
        lower_links_plain(table, count);
    }
}
#else
void lower_positions(uint16_t* table, std::size_t count) {
    lower_positions_plain(table, count);
}

void lower_links(uint16_t* table, std::size_t count) {
    lower_links_plain(table, count);
}
#endif

static_assert(HASH_SIZE % 16 == 0 && WSIZE % 16 == 0 && CLASS_HASH_SIZE % 16 == 0);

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
    use_classes_ = shortcuts_allowed_ && chain_limit_ >= CLASS_CHAIN_MIN &&
                   (known == 0 || known >= CLASS_INPUT_MIN) && allocate_classes();
    classes_next_ = 0;
    classes_paused_ = false;
    span_start_ = 0;
    span_misses_ = 0;
    span_steps_ = 0;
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
    return E_OK;
}

void MatchFinder::deflate_free() {
    window_.reset();
    chain_links_.reset();
    hash_heads_.reset();
    classes_.reset();
    classes_next_ = 0;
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
                heads[string_hash(w + p)] = 0;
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
                if constexpr (CLASS_EIGHT) k.heads8[class_hash8(w + p)] = 0;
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
        lower_positions(classes_->heads8, CLASS8_HASH_SIZE);
        if constexpr (CLASS_EIGHT) lower_positions(classes_->skips8, WSIZE);
        lower_links(classes_->slots, WSIZE * SLOT_WORDS);
        // Positions that left the window before they were entered can never
        // be candidates again.
        classes_next_ = classes_next_ >= WSIZE ? classes_next_ - WSIZE : 0;
        span_start_ = span_start_ >= WSIZE ? span_start_ - WSIZE : 0;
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

}  // namespace kuv
