// The class chains of the match finder.
//
// The long searches of levels 6-9 reach the same result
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
// which of equal matches, is the 3-byte walk's.  The small-memory build
// keeps only the class of 4 bytes, with 14-bit heads (build_sizes.h): its
// 3-byte hash of 13 bits makes long chains of strings that only share a
// hash, which its searches at levels 6-9 would otherwise walk one by one.
//
// A walk waits at each step for the record that names the next member.  In
// the standard build each record also holds its link's link (for the class
// of 8, in an array beside the records), so a step takes two members: the
// record after them loads while they are tested.
//
// In a run of one byte every position has the same strings.  The match that
// covers a run is at distance 1, and the positions inside it join the hash
// chain and the class chains as a sequence, each linked to the one before,
// with no hash to compute; the chains are those one position at a time
// gives.
#include <algorithm>
#include <new>
#include <type_traits>

#include "compress/match_entry.h"
#include "compress/match_finder.h"
#include "compress/match_words.h"

namespace kuv {

using namespace match_words;

bool MatchFinder::allocate_classes() {
    if (!classes_) {
        classes_.reset(new (std::nothrow) Classes);
        if (!classes_) return false;
        std::fill(std::begin(classes_->heads4), std::end(classes_->heads4), uint16_t{0});
        std::fill(std::begin(classes_->heads8), std::end(classes_->heads8), uint16_t{0});
    }
    return true;
}

// Enters positions `p` to `last`, all with the same 8 bytes (a run of one
// byte), when every position before `p` is in: they have the same strings,
// so the same hashes, and each is linked to the one before.  Entering them
// before the search reaches them gives the chains the search would find.
void MatchFinder::enter_run(uint32_t p, uint32_t last) {
    Classes& k = *classes_;
    const uint8_t* window = window_.get();
    const uint8_t* s = window + p;
    const uint32_t h4 = class_hash4(s);
    const uint32_t h8 = class_hash8(s);
    // The first joins the chains as any position does; its links are the
    // heads it found.
    enter_classes(p);
    uint16_t* record = k.slot(p);
    uint16_t number = record[SLOT_NUMBER];
    const uint16_t head4 = record[SLOT_LINK4];
    const uint16_t head8 = CLASS_EIGHT ? record[SLOT_LINK8] : 0;
    if (p + 1 <= last) {
        // The second links to the first, and on through it to the heads.
        record = k.slot(p + 1);
        record[SLOT_NUMBER] = ++number;
        record[SLOT_LINK4] = static_cast<uint16_t>(p);
        if constexpr (CLASS_EIGHT) {
            record[SLOT_LINK8] = static_cast<uint16_t>(p);
            record[SLOT_SKIP4] = head4;
            k.skips8[(p + 1) & WMASK] = head8;
        }
    }
    // The rest, in stretches that do not wrap around the records.
    for (uint32_t q = p + 2; q <= last;) {
        const uint32_t at = q & WMASK;
        const uint32_t count = std::min(last + 1 - q, WSIZE - at);
        uint16_t* r = k.slots + at * SLOT_WORDS;
        for (uint32_t i = 0; i < count; ++i, r += SLOT_WORDS) {
            const auto before = static_cast<uint16_t>(q + i - 1);
            r[SLOT_NUMBER] = static_cast<uint16_t>(number + 1 + i);
            r[SLOT_LINK4] = before;
            if constexpr (CLASS_EIGHT) {
                r[SLOT_LINK8] = before;
                r[SLOT_SKIP4] = static_cast<uint16_t>(before - 1);
            }
        }
        if constexpr (CLASS_EIGHT)
            fill_sequence(k.skips8 + at, count, static_cast<uint16_t>(q - 2));
        number = static_cast<uint16_t>(number + count);
        q += count;
    }
    k.heads4[h4] = static_cast<uint16_t>(last);
    if constexpr (CLASS_EIGHT) k.heads8[h8] = static_cast<uint16_t>(last);
    classes_next_ = last + 1;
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
    // No branch on the match held: whether there is one follows no pattern.
    const uint32_t chain = chain_limit_ >> (prev_len >= good_len_ ? 2 : 0);
    const uint32_t limit = pos > MAX_DIST ? pos - MAX_DIST : 0;
    const uint8_t* window = window_.get();
    const uint8_t* scan = window + pos;
    const uint32_t nice = nice_len_;
    const Classes& k = *classes_;
    // The position the walk goes on from: the string itself, or the last
    // candidate that improved the best.  With no match held the walk starts
    // as if one of 3 bytes were (see near_match).
    uint32_t from = pos;
    uint32_t best = std::max(prev_len, MIN_MATCH);

    const uint16_t pos_number = k.slot(pos)[SLOT_NUMBER];
    const uint32_t scan4 = load32(scan);
    const uint64_t scan8 = load64(scan);
    uint16_t scan_end = load16(scan + best - 1);
    // One member of the walk: whether the search ends there (DONE), goes on
    // in the class of 8 bytes (EIGHT) or along the same chain (ON).
    enum Step { ON, DONE, EIGHT };
    auto visit = [&](uint32_t q, const uint16_t* record, auto eight_bytes) {
        constexpr bool eight = decltype(eight_bytes)::value;
        if (q <= limit && q != candidate) return DONE;
        const uint8_t* match = window + q;
        if (eight ? load64(match) != scan8 : load32(match) != scan4) return ON;
        // Its place in the 3-byte chain: the head is step 0.
        const uint32_t step = static_cast<uint16_t>(pos_number - record[SLOT_NUMBER] - 1);
        if (step >= chain) return DONE;
        if (load16(match + best - 1) != scan_end) return ON;
        const uint32_t len = match_length(scan, match);
        if (len <= best) return ON;
        match_pos_ = q;
        best = len;
        if (len >= nice) return DONE;
        scan_end = load16(scan + best - 1);
        from = q;
        return CLASS_EIGHT && !eight && best >= 7 ? EIGHT : ON;
    };
    // The class of the first 4 bytes while the best is under 7, then of the
    // first 8.  A best this long came from a member of the class; a shorter
    // one means no member is newer than it, so the walk may start again from
    // the string.
    auto walk8 = [&] {
        uint32_t at = best >= 8 ? from : pos;
        const uint16_t* record = k.slot(at);
        for (;;) {
            const uint32_t q = record[SLOT_LINK8];
            const uint32_t after = k.skips8[at & WMASK];
            const uint16_t* next = k.slot(after);
            if (visit(q, k.slot(q), std::true_type{}) != ON) return;
            if (visit(after, next, std::true_type{}) != ON) return;
            record = next;
            at = after;
        }
    };
    auto walk4 = [&] {
        const uint16_t* record = k.slot(best >= 4 ? from : pos);
        for (;;) {
            const uint32_t q = record[SLOT_LINK4];
            if constexpr (CLASS_EIGHT) {
                const uint32_t after = record[SLOT_SKIP4];
                const uint16_t* next = k.slot(after);
                if (const Step s = visit(q, k.slot(q), std::false_type{}); s != ON) return s;
                if (const Step s = visit(after, next, std::false_type{}); s != ON) return s;
                record = next;
            } else {
                record = k.slot(q);
                if (const Step s = visit(q, record, std::false_type{}); s != ON) return s;
            }
        }
    };
    const Step state = (CLASS_EIGHT && best >= 7) ? EIGHT : walk4();
    if (CLASS_EIGHT && state == EIGHT) walk8();
    if (best == MIN_MATCH && prev_len < MIN_MATCH)
        return near_match(candidate, pos, prev_len, chain);
    return best;
}

// A candidate that shares 4 bytes with the string beats any match of exactly
// 3, and the 3-byte walk would have met the first one on its way to it; so
// the class walk starts as if a match of 3 were held.  Only when it finds no
// candidate sharing 4 bytes does the 3-byte walk's first match count, and it
// is then exactly 3 bytes long, which the lazy parse drops beyond TOO_FAR:
// the 3-byte chain is walked only that far.  Returns 3, or `prev_len` for no
// match.
uint32_t MatchFinder::near_match(uint32_t candidate, uint32_t pos, uint32_t prev_len,
                                 uint32_t chain) {
    const uint32_t limit = pos > MAX_DIST ? pos - MAX_DIST : 0;
    const uint32_t near = pos > TOO_FAR ? pos - TOO_FAR : 0;
    const uint8_t* window = window_.get();
    const uint8_t* scan = window + pos;
    const uint16_t* links = chain_links_.get();
    const uint16_t scan_start = load16(scan);
    for (uint32_t c = candidate, left = chain; c >= near;) {
        const uint8_t* match = window + c;
        if (load16(match) == scan_start && match[2] == scan[2]) {
            match_pos_ = c;
            return MIN_MATCH;
        }
        c = links[c & WMASK];
        if (c <= limit || --left == 0) break;
    }
    return prev_len;
}

}  // namespace kuv
