// Huffman trees and block emission.
//
// The match finder records each item (a literal, or a match as length - 3 and
// distance - 1) as one 32-bit word in the block buffer, and counts the
// frequency of every literal/length and distance symbol.  When
// the block ends, make_tree builds a Huffman tree per alphabet: the symbols go
// into a min-heap ordered by frequency (ties: the shallower subtree first),
// the two smallest are merged until one node is left, and the merge order,
// kept at the top of the same heap array, gives every node's depth from the
// root.  Depths beyond the limit (15, or 7 for the code-length tree) are cut
// to the limit and the counts per length repaired so that the code stays a
// complete prefix code: each repair step moves one leaf from the deepest
// length below the limit one level down, which makes room for two leaves, and
// the symbols are then given their lengths again in frequency order.  The
// canonical codes follow from the counts per length (RFC 1951 section 3.2.2).
//
// While the lengths are assigned, the exact size of the block's data with the
// dynamic and with the fixed code is summed; the cost of sending the dynamic
// trees is added by make_length_tree.  The block goes out as the cheapest of a
// stored, a fixed-code and a dynamic-code block; a single block that covers a
// whole entry and does not compress turns the entry into a stored copy when
// the output can seek back to rewrite its header.
#include "compress/trees.h"

#include <algorithm>
#include <new>

#include "common/errors.h"

namespace kuv {

BlockCoder::BlockCoder() {
    l_desc_ = {dyn_ltree_, fixed_ltree_, EXTRA_LBITS, LITERALS + 1, L_CODES, MAX_BITS, 0};
    d_desc_ = {dyn_dtree_, fixed_dtree_, EXTRA_DBITS, 0, D_CODES, MAX_BITS, 0};
    bl_desc_ = {bl_tree_, nullptr, EXTRA_BLBITS, 0, BL_CODES, MAX_BL_BITS, 0};
}

BlockCoder::~BlockCoder() = default;

int BlockCoder::ct_init(uint16_t& type_target, uint16_t& method_target, BitOutput& bits,
                        int level) {
    type_target_ = &type_target;
    method_target_ = &method_target;
    bits_ = &bits;
    level_ = level;
    out_bytes_ = 0;
    out_bits_ = 0;
    error_code_ = E_OK;
    error_detail_ = nullptr;
    if (!items_) {
        items_.reset(new (std::nothrow) uint32_t[LIT_BUFSIZE]);
        if (!items_) return E_NO_MEMORY;
    }
    if (fixed_dtree_[0].dl == 0) {
        // The fixed code of RFC 1951 section 3.2.6.  Symbols 286 and 287 take
        // part so that the code is complete.
        std::fill(std::begin(length_counts_), std::end(length_counts_), uint16_t{0});
        int n = 0;
        for (; n <= 143; ++n) fixed_ltree_[n].dl = 8, length_counts_[8]++;
        for (; n <= 255; ++n) fixed_ltree_[n].dl = 9, length_counts_[9]++;
        for (; n <= 279; ++n) fixed_ltree_[n].dl = 7, length_counts_[7]++;
        for (; n <= 287; ++n) fixed_ltree_[n].dl = 8, length_counts_[8]++;
        assign_codes(fixed_ltree_, L_CODES + 1);
        for (n = 0; n < D_CODES; ++n) {
            fixed_dtree_[n].dl = 5;
            fixed_dtree_[n].fc = reverse_bits(static_cast<unsigned>(n), 5);
        }
    }
    // A previous entry that failed part-way may have left items behind.
    reset_block();
    return E_OK;
}

void BlockCoder::release() {
    items_.reset();
}

void BlockCoder::fail(int code, const char* detail) {
    if (error_code_ != E_OK) return;
    error_code_ = code;
    error_detail_ = detail;
}

void BlockCoder::reset_block() {
    for (int n = 0; n < L_CODES; ++n) dyn_ltree_[n].fc = 0;
    for (int n = 0; n < D_CODES; ++n) dyn_dtree_[n].fc = 0;
    for (int n = 0; n < BL_CODES; ++n) bl_tree_[n].fc = 0;
    dyn_ltree_[END_BLOCK].fc = 1;
    dyn_bits_ = 0;
    fixed_bits_ = 0;
    item_count_ = 0;
    dist_count_ = 0;
    next_check_ = first_check();
}

bool BlockCoder::early_end(int64_t block_input) const {
    uint64_t out_length = static_cast<uint64_t>(item_count_) * 8;
    for (int d = 0; d < D_CODES; ++d)
        out_length += static_cast<uint64_t>(dyn_dtree_[d].fc) * (5u + EXTRA_DBITS[d]);
    out_length >>= 3;
    return dist_count_ < item_count_ / 2 && static_cast<int64_t>(out_length) < block_input / 2;
}

void BlockCoder::detect_text() {
    uint32_t binary = 0;
    uint32_t text = 0;
    int n = 0;
    for (; n < 7; ++n) binary += dyn_ltree_[n].fc;
    for (; n < 128; ++n) text += dyn_ltree_[n].fc;
    for (; n < LITERALS; ++n) binary += dyn_ltree_[n].fc;
    *type_target_ = binary > (text >> 2) ? 0 : 1;
}

// A node sorts before another when its key is no greater: a smaller
// frequency, or an equal one and a subtree no deeper.
void BlockCoder::heap_sift_down(int k) {
    const uint32_t* key = node_key_;
    int v = node_heap_[k];
    int j = k << 1;
    while (j <= heap_count_) {
        if (j < heap_count_ && key[node_heap_[j + 1]] <= key[node_heap_[j]]) ++j;
        if (key[v] <= key[node_heap_[j]]) break;
        node_heap_[k] = node_heap_[j];
        k = j;
        j <<= 1;
    }
    node_heap_[k] = v;
}

void BlockCoder::make_tree(TreeSpec& spec) {
    TreeNode* tree = spec.dyn_tree;
    const TreeNode* fixed = spec.fixed_tree;
    int elems = spec.elems;
    int last_used = -1;

    heap_count_ = 0;
    sorted_start_ = HEAP_SIZE;
    for (int n = 0; n < elems; ++n) {
        if (tree[n].fc != 0) {
            node_heap_[++heap_count_] = last_used = n;
            node_key_[n] = node_sort_key(tree[n].fc, 0);
        } else {
            tree[n].dl = 0;
        }
    }
    // Every code needs at least two symbols; the added ones get frequency 1,
    // whose cost assign_lengths adds back, so it is taken off here.
    while (heap_count_ < 2) {
        int added = node_heap_[++heap_count_] = (last_used < 2 ? ++last_used : 0);
        tree[added].fc = 1;
        node_key_[added] = node_sort_key(1, 0);
        dyn_bits_ -= 1;
        if (fixed != nullptr) fixed_bits_ -= fixed[added].dl;
    }
    spec.last_used = last_used;

    for (int n = heap_count_ / 2; n >= 1; --n) heap_sift_down(n);

    int node = elems;  // inner nodes are numbered after the symbols
    do {
        int n = node_heap_[1];
        node_heap_[1] = node_heap_[heap_count_--];
        heap_sift_down(1);
        int m = node_heap_[1];
        node_heap_[--sorted_start_] = n;
        node_heap_[--sorted_start_] = m;
        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        const auto depth = static_cast<uint8_t>(std::max(node_depth(n), node_depth(m)) + 1);
        node_key_[node] = node_sort_key(tree[node].fc, depth);
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
        node_heap_[1] = node++;
        heap_sift_down(1);
    } while (heap_count_ >= 2);
    node_heap_[--sorted_start_] = node_heap_[1];

    assign_lengths(spec);
    assign_codes(tree, last_used);
}

void BlockCoder::assign_lengths(TreeSpec& spec) {
    TreeNode* tree = spec.dyn_tree;
    const TreeNode* fixed = spec.fixed_tree;
    int max_length = spec.max_length;
    int last_used = spec.last_used;
    int overflow = 0;

    std::fill(std::begin(length_counts_), std::end(length_counts_), uint16_t{0});
    // The parents come before their children in the sorted part of the heap,
    // so each node's parent field can be turned into its length in one pass.
    tree[node_heap_[sorted_start_]].dl = 0;
    int h = sorted_start_ + 1;
    for (; h < HEAP_SIZE; ++h) {
        int n = node_heap_[h];
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > max_length) bits = max_length, ++overflow;
        tree[n].dl = static_cast<uint16_t>(bits);
        if (n > last_used) continue;  // an inner node
        length_counts_[bits]++;
        int xbits = n >= spec.extra_base ? spec.extra_bits[n - spec.extra_base] : 0;
        uint64_t f = tree[n].fc;
        dyn_bits_ += f * static_cast<uint64_t>(bits + xbits);
        if (fixed != nullptr) fixed_bits_ += f * static_cast<uint64_t>(fixed[n].dl + xbits);
    }
    if (overflow == 0) return;

    do {
        int bits = max_length - 1;
        while (length_counts_[bits] == 0) --bits;
        length_counts_[bits]--;
        length_counts_[bits + 1] = static_cast<uint16_t>(length_counts_[bits + 1] + 2);
        length_counts_[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand the lengths out again, the least frequent symbols (lowest in the
    // sorted part) getting the longest codes.
    for (int bits = max_length; bits != 0; --bits) {
        int n = length_counts_[bits];
        while (n != 0) {
            int m = node_heap_[--h];
            if (m > last_used) continue;
            if (tree[m].dl != bits) {
                dyn_bits_ += static_cast<uint64_t>(static_cast<int64_t>(bits - tree[m].dl) *
                                                   static_cast<int64_t>(tree[m].fc));
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            --n;
        }
    }
}

void BlockCoder::assign_codes(TreeNode* tree, int last_used) {
    uint16_t next_code[MAX_BITS + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= MAX_BITS; ++bits) {
        code = (code + length_counts_[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= last_used; ++n) {
        int len = tree[n].dl;
        if (len == 0) continue;
        tree[n].fc = reverse_bits(next_code[len]++, static_cast<unsigned>(len));
    }
}

// The code-length codes of RFC 1951 section 3.2.7.
namespace {
constexpr int REP_3_6 = 16;
constexpr int REPZ_3_10 = 17;
constexpr int REPZ_11_138 = 18;

// Walks the code lengths of symbols 0..last_used in runs: a length repeated
// `count` times is handed to `run(length, count, previous, min_count)`, where
// `previous` is the length of the run before and a run shorter than
// `min_count` is sent as plain lengths.  The run limits follow the next
// length: long runs of zeros, runs of up to six repeats after a sent length,
// up to seven otherwise.  The symbol after last_used must hold a guard length.
template <class Run>
void walk_length_runs(const TreeNode* tree, int last_used, Run run) {
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= last_used; ++n) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        run(curlen, count, prevlen, min_count);
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138, min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6, min_count = 3;
        } else {
            max_count = 7, min_count = 4;
        }
    }
}

}  // namespace

void BlockCoder::count_length_runs(TreeNode* tree, int last_used) {
    tree[last_used + 1].dl = 0xFFFF;  // guard, also relied on by emit_lengths
    walk_length_runs(tree, last_used, [this](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            bl_tree_[curlen].fc = static_cast<uint16_t>(bl_tree_[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) bl_tree_[curlen].fc++;
            bl_tree_[REP_3_6].fc++;
        } else if (count <= 10) {
            bl_tree_[REPZ_3_10].fc++;
        } else {
            bl_tree_[REPZ_11_138].fc++;
        }
    });
}

void BlockCoder::emit_lengths(const TreeNode* tree, int last_used) {
    walk_length_runs(tree, last_used, [this](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            do send_code(bl_tree_, static_cast<unsigned>(curlen));
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(bl_tree_, static_cast<unsigned>(curlen));
                --count;
            }
            send_code(bl_tree_, REP_3_6);
            bits_->put_bits(static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            send_code(bl_tree_, REPZ_3_10);
            bits_->put_bits(static_cast<uint32_t>(count - 3), 3);
        } else {
            send_code(bl_tree_, REPZ_11_138);
            bits_->put_bits(static_cast<uint32_t>(count - 11), 7);
        }
    });
}

int BlockCoder::make_length_tree() {
    count_length_runs(dyn_ltree_, l_desc_.last_used);
    count_length_runs(dyn_dtree_, d_desc_.last_used);
    make_tree(bl_desc_);
    int max_index = BL_CODES - 1;
    for (; max_index >= 3; --max_index)
        if (bl_tree_[BL_ORDER[max_index]].dl != 0) break;
    dyn_bits_ += 3 * (static_cast<uint64_t>(max_index) + 1) + 5 + 5 + 4;
    return max_index;
}

void BlockCoder::emit_tree_header(int lcodes, int dcodes, int blcodes) {
    bits_->put_bits(static_cast<uint32_t>(lcodes - 257), 5);
    bits_->put_bits(static_cast<uint32_t>(dcodes - 1), 5);
    bits_->put_bits(static_cast<uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) bits_->put_bits(bl_tree_[BL_ORDER[rank]].dl, 3);
    emit_lengths(dyn_ltree_, lcodes - 1);
    emit_lengths(dyn_dtree_, dcodes - 1);
}

void BlockCoder::emit_symbols(const TreeNode* ltree, const TreeNode* dtree) {
    // The block's codes with their extra bits folded in: a match length is
    // one field (code, then the extra bits) from a 256-entry table, a
    // distance one field from its code's entry.
    struct Field {
        uint32_t bits;
        uint32_t length;
    };
    Field by_length[256];
    for (unsigned lc = 0; lc < 256; ++lc) {
        unsigned code = CODE_TABLES.len_code_of[lc];
        const TreeNode& node = ltree[code + LITERALS + 1];
        // A code the block does not use may hold a guard or a stale length;
        // its entry is never read, but must not shift by it.
        const unsigned dl = node.dl <= MAX_BITS ? node.dl : 0;
        by_length[lc] = {node.fc | ((lc - CODE_TABLES.len_base[code]) << dl),
                         static_cast<uint32_t>(dl + EXTRA_LBITS[code])};
    }
    struct DistanceCode {
        uint32_t code;
        uint32_t code_length;
        uint32_t base;
        uint32_t length;  // with the extra bits
    };
    DistanceCode by_distance[D_CODES];
    for (unsigned code = 0; code < D_CODES; ++code) {
        by_distance[code] = {dtree[code].fc, dtree[code].dl, CODE_TABLES.dist_base[code],
                             static_cast<uint32_t>(dtree[code].dl + EXTRA_DBITS[code])};
    }

    BitOutput::Burst out(*bits_);
    uint32_t* items = items_.get();
    // A stop behind the last item (a block ends one item before its buffer
    // is full): two literals in a row go out as one field.
    items[item_count_] = MATCH_ITEM;
    for (std::size_t i = 0; i < item_count_; ++i) {
        uint32_t item = items[i];
        if (item < MATCH_ITEM) {
            const uint32_t next = items[i + 1];
            if (next < MATCH_ITEM) {
                out.put(ltree[item].fc | (uint32_t{ltree[next].fc} << ltree[item].dl),
                        ltree[item].dl + ltree[next].dl);
                ++i;
            } else {
                out.put(ltree[item].fc, ltree[item].dl);
            }
        } else {
            // Length code with its extra bits and distance code with its
            // extra bits: at most 20 + 28 bits, one field.
            const Field& length = by_length[item & 0xFF];
            unsigned dist = item >> 9;
            const DistanceCode& d = by_distance[dist_code(dist)];
            uint64_t distance_bits = d.code | ((dist - d.base) << d.code_length);
            out.put(length.bits | (distance_bits << length.length), length.length + d.length);
        }
    }
    out.put(ltree[END_BLOCK].fc, ltree[END_BLOCK].dl);
}

uint64_t BlockCoder::emit_block(const uint8_t* buf, uint64_t block_len, bool last) {
    if (*type_target_ == 0xFFFF) detect_text();

    make_tree(l_desc_);
    make_tree(d_desc_);
    int max_blindex = make_length_tree();

    uint64_t dyn_bytes = (dyn_bits_ + 3 + 7) >> 3;
    uint64_t fixed_bytes = (fixed_bits_ + 3 + 7) >> 3;
    choice_ = BlockChoice{dyn_bits_, fixed_bits_, dyn_bytes,    fixed_bytes,
                          block_len, false,       BLOCK_DYNAMIC};
    if (fixed_bytes <= dyn_bytes) dyn_bytes = fixed_bytes;

    if (block_len <= dyn_bytes && last && out_bytes_ == 0 && out_bits_ == 0 &&
        bits_->output_is_seekable()) {
        choice_.stored_entry = true;
        choice_.type = BLOCK_STORED;
        if (buf == nullptr) {
            fail(E_INTERNAL, "block vanished");
        } else {
            bits_->store_block(buf, static_cast<std::size_t>(block_len), false);
            out_bytes_ = block_len;
            *method_target_ = 0;
        }
    } else if (block_len + 4 <= dyn_bytes && buf != nullptr) {
        // A block can cover at most the window's 65535 bytes while its input
        // is still there, so its length fits the 16-bit LEN field.
        choice_.type = BLOCK_STORED;
        bits_->put_bits(last ? 1u : 0u, 3);
        out_bytes_ += ((out_bits_ + 3 + 7) >> 3) + block_len + 4;
        out_bits_ = 0;
        bits_->store_block(buf, static_cast<std::size_t>(block_len), true);
    } else if (fixed_bytes == dyn_bytes) {
        choice_.type = BLOCK_FIXED;
        bits_->put_bits((1u << 1) + (last ? 1u : 0u), 3);
        emit_symbols(fixed_ltree_, fixed_dtree_);
        out_bits_ += 3 + fixed_bits_;
    } else {
        bits_->put_bits((2u << 1) + (last ? 1u : 0u), 3);
        emit_tree_header(l_desc_.last_used + 1, d_desc_.last_used + 1, max_blindex + 1);
        emit_symbols(dyn_ltree_, dyn_dtree_);
        out_bits_ += 3 + dyn_bits_;
    }
    out_bytes_ += out_bits_ >> 3;
    out_bits_ &= 7;

    reset_block();

    if (last) {
        bits_->align_bits();
        out_bits_ += 7;
    }
    if (bits_->failed()) fail(E_WRITE_FAILED, "write error on kuv file");
    return out_bytes_ + (out_bits_ >> 3);
}

}  // namespace kuv
