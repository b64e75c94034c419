// Huffman trees and block emission of the deflate engine: the block buffers
// that record literals and matches, the frequency counts, the building of the
// literal/length, distance and code-length trees, and the choice between a
// stored, a fixed-code and a dynamic-code block (RFC 1951 section 3.2).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/build_sizes.h"
#include "compress/bit_output.h"

namespace kuv {

inline constexpr int LENGTH_CODES = 29;  // match lengths 3-258
inline constexpr int LITERALS = 256;
inline constexpr int END_BLOCK = 256;
inline constexpr int L_CODES = LITERALS + 1 + LENGTH_CODES;  // 286
inline constexpr int D_CODES = 30;                           // distances 1-32768
inline constexpr int BL_CODES = 19;                          // code-length codes 0-18
inline constexpr int MAX_BITS = 15;    // longest literal/length or distance code
inline constexpr int MAX_BL_BITS = 7;  // longest code-length code
// Room for every node of the largest tree: L_CODES leaves and L_CODES - 1
// inner nodes, plus the unused heap slot 0.
inline constexpr int HEAP_SIZE = 2 * L_CODES + 1;
// A block ends one item before its buffer is full.
inline constexpr std::size_t LIT_LIMIT = LIT_BUFSIZE - 1;
// A block holds no more matches than items, so the distance buffer's size
// never ends one.
static_assert(DIST_BUFSIZE > LIT_LIMIT);

inline constexpr uint8_t EXTRA_LBITS[LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint8_t EXTRA_DBITS[D_CODES] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                 4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t EXTRA_BLBITS[BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code-length code lengths are sent (RFC 1951 3.2.7).
inline constexpr uint8_t BL_ORDER[BL_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// The mappings from match lengths and distances to their codes.
struct CodeTables {
    uint8_t len_code_of[256];         // length - 3 -> length code 0-28 (symbol - 257)
    uint16_t len_base[LENGTH_CODES];  // first length - 3 of each code
    // distance - 1 -> code for 0-255; entry 256 + ((distance - 1) >> 7) beyond
    uint8_t dist_code_of[512];
    uint16_t dist_base[D_CODES];  // first distance - 1 of each code
};

constexpr CodeTables make_code_tables() {
    CodeTables t{};
    unsigned length = 0;
    for (int code = 0; code < LENGTH_CODES - 1; ++code) {
        t.len_base[code] = static_cast<uint16_t>(length);
        for (unsigned n = 0; n < (1u << EXTRA_LBITS[code]); ++n)
            t.len_code_of[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 has its own code (285) rather than 284 with extra bits 31.
    t.len_code_of[255] = LENGTH_CODES - 1;
    t.len_base[LENGTH_CODES - 1] = 255;
    unsigned dist = 0;
    int code = 0;
    for (; code < 16; ++code) {
        t.dist_base[code] = static_cast<uint16_t>(dist);
        for (unsigned n = 0; n < (1u << EXTRA_DBITS[code]); ++n)
            t.dist_code_of[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;
    for (; code < D_CODES; ++code) {
        t.dist_base[code] = static_cast<uint16_t>(dist << 7);
        for (unsigned n = 0; n < (1u << (EXTRA_DBITS[code] - 7)); ++n)
            t.dist_code_of[256 + dist++] = static_cast<uint8_t>(code);
    }
    return t;
}

inline constexpr CodeTables CODE_TABLES = make_code_tables();
static_assert(CODE_TABLES.len_code_of[254] == 27 && CODE_TABLES.len_code_of[255] == 28);
static_assert(CODE_TABLES.dist_code_of[256 + (32767 >> 7)] == 29);

// One node: frequency while a tree is built, then its bit-reversed code;
// parent index while built, then the code length.
struct TreeNode {
    uint16_t fc = 0;
    uint16_t dl = 0;
};

struct TreeSpec {
    TreeNode* dyn_tree;
    const TreeNode* fixed_tree;  // nullptr for the code-length tree
    const uint8_t* extra_bits;
    int extra_base;  // first symbol with extra bits
    int elems;       // symbols of the alphabet
    int max_length;
    int last_used;  // largest symbol with a nonzero frequency, set by make_tree
};

// The three block kinds, in RFC 1951 numbering.
enum BlockType : int { BLOCK_STORED = 0, BLOCK_FIXED = 1, BLOCK_DYNAMIC = 2 };

// What the last emit_block weighed and chose (for tests and diagnostics).
struct BlockChoice {
    uint64_t dyn_bits = 0;    // data with the dynamic trees plus the trees
    uint64_t fixed_bits = 0;  // data with the fixed trees
    uint64_t dyn_bytes = 0;   // (dyn_bits + 10) >> 3 before the tie with fixed
    uint64_t fixed_bytes = 0;
    uint64_t block_len = 0;
    bool stored_entry = false;  // the whole entry became a stored copy
    BlockType type = BLOCK_STORED;
};

class BlockCoder {
  public:
    BlockCoder();
    ~BlockCoder();
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Starts an entry: binds the type target (internal attributes), the
    // method target and the bit output, and clears the entry's byte counters
    // and the block.  `level` enables the early block end above 2.  Allocates
    // the block buffers on its first call; returns E_OK or E_NO_MEMORY.
    [[nodiscard]] int ct_init(uint16_t& type_target, uint16_t& method_target, BitOutput& bits,
                              int level);

    // Records a literal.  `block_input` is the number of input bytes from the
    // block's start to the match finder's current position.  Returns true
    // when the block should end now.
    bool tally_literal(uint8_t c, int64_t block_input) {
        items_[item_count_++] = c;
        dyn_ltree_[c].fc++;
        return item_count_ == next_check_ && block_check(block_input);
    }

    // Records a match of distance `dist` (1-32768) and length `lc` + 3.
    bool tally_match(unsigned dist, unsigned lc, int64_t block_input) {
        --dist;
        items_[item_count_++] = (dist << 9) | MATCH_ITEM | lc;
        dyn_ltree_[LITERALS + 1 + CODE_TABLES.len_code_of[lc]].fc++;
        dyn_dtree_[dist_code(dist)].fc++;
        ++dist_count_;
        return item_count_ == next_check_ && block_check(block_input);
    }

    // Writes the block; `buf` is its input in the window or nullptr when the
    // window no longer holds it.  Returns the entry's compressed bytes so far.
    // Failures (write error, "block vanished") are kept in error().
    uint64_t emit_block(const uint8_t* buf, uint64_t block_len, bool last);

    // E_OK, or the code and fixed text of the first failure of the entry.
    [[nodiscard]] int error() const { return error_code_; }
    [[nodiscard]] const char* error_detail() const { return error_detail_; }

    [[nodiscard]] const BlockChoice& last_choice() const { return choice_; }

    // Releases the block buffers (allocated again by the next ct_init).
    void release();

    // Distance code of `dist` = distance - 1.
    // The entry is chosen without a branch: near and far distances mix
    // with no pattern a branch could learn.
    static unsigned dist_code(unsigned dist) {
        const unsigned far = 256 + (dist >> 7);
        return CODE_TABLES.dist_code_of[dist < 256 ? dist : far];
    }

  private:
    // An item is a literal (0-255) or, with this bit, a match: distance - 1
    // from bit 9 up, length - 3 in the low byte.
    static constexpr uint32_t MATCH_ITEM = 0x100;
    // The next item count at which the block may end: every 4096 items the
    // early end test (levels 3-9), and the item limit.
    static constexpr std::size_t CHECK_STEP = 0x1000;
    static std::size_t first_check() { return std::min(CHECK_STEP, LIT_LIMIT); }
    // Called at next_check_: whether the block ends here.
    bool block_check(int64_t block_input) {
        if (item_count_ == LIT_LIMIT) return true;
        next_check_ = std::min(item_count_ + CHECK_STEP, LIT_LIMIT);
        return level_ > 2 && early_end(block_input);
    }
    bool early_end(int64_t block_input) const;
    void reset_block();
    void detect_text();
    void make_tree(TreeSpec& spec);
    void heap_sift_down(int k);
    // A node's place in the heap: its frequency, then its subtree's depth.
    static uint32_t node_sort_key(uint16_t frequency, uint8_t depth) {
        return (uint32_t{frequency} << 8) | depth;
    }
    uint8_t node_depth(int node) const { return static_cast<uint8_t>(node_key_[node]); }
    void assign_lengths(TreeSpec& spec);
    void assign_codes(TreeNode* tree, int last_used);
    void count_length_runs(TreeNode* tree, int last_used);
    void emit_lengths(const TreeNode* tree, int last_used);
    int make_length_tree();
    void emit_tree_header(int lcodes, int dcodes, int blcodes);
    void emit_symbols(const TreeNode* ltree, const TreeNode* dtree);
    void send_code(const TreeNode* tree, unsigned symbol) {
        bits_->put_bits(tree[symbol].fc, tree[symbol].dl);
    }
    void fail(int code, const char* detail);

    TreeNode dyn_ltree_[HEAP_SIZE];
    TreeNode dyn_dtree_[2 * D_CODES + 1];
    TreeNode bl_tree_[2 * BL_CODES + 1];
    TreeNode fixed_ltree_[L_CODES + 2];
    TreeNode fixed_dtree_[D_CODES];
    TreeSpec l_desc_;
    TreeSpec d_desc_;
    TreeSpec bl_desc_;

    std::unique_ptr<uint32_t[]> items_;
    std::size_t item_count_ = 0;
    std::size_t dist_count_ = 0;  // the matches among the items
    std::size_t next_check_ = first_check();

    uint64_t dyn_bits_ = 0;
    uint64_t fixed_bits_ = 0;
    uint64_t out_bytes_ = 0;
    uint64_t out_bits_ = 0;

    int node_heap_[HEAP_SIZE];
    int heap_count_ = 0;
    int sorted_start_ = 0;
    uint32_t node_key_[HEAP_SIZE];  // node_sort_key of each node in the heap
    uint16_t length_counts_[MAX_BITS + 1];

    uint16_t* type_target_ = nullptr;
    uint16_t* method_target_ = nullptr;
    BitOutput* bits_ = nullptr;
    int level_ = 6;
    int error_code_ = 0;
    const char* error_detail_ = nullptr;
    BlockChoice choice_;
};

}  // namespace kuv
