/*
 * Holds an object identifier as a list of arcs and converts it between dotted text and DER content
 * octets. An arc is a big-endian octet string without leading zero octets, zero being the empty
 * string, so arcs of any size compare with plain string equality. Both readers build a fresh list
 * and then move it into the object; the writers and comparisons go by arcCount_, which may be
 * smaller than the stored list but must not exceed it. error_ records a refused or oversized input
 * and makes the equality tests fail.
 */
#include "ObjectIdentifier.h"

#include "HeapCopy.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using Arc = std::string;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Most decimal digits an arc of kMaxArcOctets can have (2^1024 has 309).
constexpr size_t kMaxArcDigits = 310;

// Restores the one allowed form of an arc. Without it, equal values could differ as strings and
// sameArcs would miss them.
void stripLeadingZeros(Arc* a) {
    size_t i = 0;
    while (i < a->size() && (*a)[i] == '\0') ++i;
    a->erase(0, i);
}

// 300 (0x012C) becomes the octets 01 2C, and 0 becomes the empty string.
Arc arcOf(uint64_t v) {
    Arc a;
    for (; v; v >>= 8) a.insert(a.begin(), static_cast<char>(v & 0xFF));
    return a;
}

bool smallValue(const Arc& a, uint64_t* v) {
    // More than eight octets cannot fit; *v is then left as the caller set it.
    if (a.size() > 8) return false;
    *v = 0;
    for (unsigned char c : a) *v = (*v << 8) | c;
    return true;
}

// a + v, a - v (a >= v), on big-endian octets.
void addSmall(Arc* a, uint32_t v) {
    // carry holds all that is still to be added, and its low octet goes in at each step. FF + 80
    // gives 0x14F: 4F stays, the carry of 1 runs past the front and is inserted, giving 01 4F
    // (335).
    uint32_t carry = v;
    for (size_t i = a->size(); i-- > 0 && carry;) {
        const uint32_t s = static_cast<unsigned char>((*a)[i]) + (carry & 0xFF);
        (*a)[i] = static_cast<char>(s & 0xFF);
        carry = (carry >> 8) + (s >> 8);
    }
    for (; carry; carry >>= 8) a->insert(a->begin(), static_cast<char>(carry & 0xFF));
}

void subtractSmall(Arc* a, uint32_t v) {
    // Relies on a >= v, since a borrow left over at the front is dropped. 01 00 - 80 leaves 00 B0,
    // and stripping makes it B0 (176).
    uint32_t borrow = v;
    for (size_t i = a->size(); i-- > 0 && borrow;) {
        const uint32_t c = static_cast<unsigned char>((*a)[i]);
        const uint32_t take = borrow & 0xFF;
        (*a)[i] = static_cast<char>((c - take) & 0xFF);
        borrow = (borrow >> 8) + (c < take ? 1 : 0);
    }
    stripLeadingZeros(a);
}

bool lessThan(const Arc& a, uint64_t v) {
    uint64_t small = 0;
    // An arc of more than eight octets is never less than v.
    return smallValue(a, &small) && small < v;
}

// Decimal digits (no sign) as an arc; false beyond kMaxArcOctets.
bool arcFromDecimal(const char* digits, size_t n, Arc* out) {
    if (n == 0 || n > kMaxArcDigits) return false;
    // Nineteen digits always fit in 64 bits, so ordinary arcs need no BIGNUM.
    if (n <= 19) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
        *out = arcOf(v);
        return true;
    }
    const std::string text(digits, n);
    BIGNUM* raw = nullptr;
    // BN_dec2bn returns how many characters it used, so anything but n means a failure or a stray
    // character. raw may be set even then and has to be freed.
    if (BN_dec2bn(&raw, text.c_str()) != static_cast<int>(n)) {
        BN_free(raw);
        return false;
    }
    BnPtr bn(raw);
    const int bytes = BN_num_bytes(bn.get());
    if (bytes < 0 || static_cast<size_t>(bytes) > ObjectIdentifier::kMaxArcOctets) return false;
    out->assign(static_cast<size_t>(bytes), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out->data()));
    return true;
}

std::string decimalOf(const Arc& a) {
    uint64_t v = 0;
    if (smallValue(a, &v)) return std::to_string(v);
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()),
                       nullptr));
    char* text = bn ? BN_bn2dec(bn.get()) : nullptr;
    std::string out = text ? text : "";
    // BN_bn2dec allocates with OpenSSL's allocator, so the text must go back through OPENSSL_free.
    OPENSSL_free(text);
    return out;
}

// The value's base-128 groups, most significant first, continuation bits set.
void appendBase128(const Arc& a, std::string* out) {
    const size_t bits = a.size() * 8;
    // Rounds up to whole 7-bit groups, at least one so that zero is written as 00. Leading zero
    // groups are then dropped, as DER wants the shortest form. 840 (03 48) starts with three
    // groups, loses the top one and is written as 86 48.
    size_t groups = bits == 0 ? 1 : (bits + 6) / 7;
    auto bit = [&](size_t k) {
        return k < bits ? (static_cast<unsigned char>(a[a.size() - 1 - k / 8]) >> (k % 8)) & 1 : 0;
    };
    auto group = [&](size_t g) {
        unsigned v = 0;
        for (size_t j = 0; j < 7; ++j) v |= static_cast<unsigned>(bit(g * 7 + j)) << j;
        return v;
    };
    while (groups > 1 && group(groups - 1) == 0) --groups;
    for (size_t g = groups; g-- > 0;)
        out->push_back(static_cast<char>(group(g) | (g ? 0x80 : 0)));
}

// The value of base-128 groups (continuation bits ignored).
Arc fromBase128(const uint8_t* p, size_t groups) {
    // The reverse of appendBase128, bit by bit from the low end: 86 48 has 14 bits, needs two
    // octets and gives 03 48.
    const size_t bits = groups * 7;
    Arc a((bits + 7) / 8, '\0');
    for (size_t k = 0; k < bits; ++k) {
        const size_t g = groups - 1 - k / 7;
        if ((p[g] >> (k % 7)) & 1)
            a[a.size() - 1 - k / 8] = static_cast<char>(static_cast<unsigned char>(a[a.size() - 1 - k / 8]) |
                                                        (1u << (k % 8)));
    }
    stripLeadingZeros(&a);
    return a;
}

// Does no bounds check: both lists must hold at least count arcs, so callers compare the counts
// first.
bool sameArcs(const std::vector<Arc>& a, const std::vector<Arc>& b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[static_cast<size_t>(i)] != b[static_cast<size_t>(i)]) return false;
    return true;
}

}  // namespace

bool ObjectIdentifier::parse(const char* text, std::vector<Arc>* arcs) {
    arcs->clear();
    // Null and empty text both succeed with no arcs. Repeated, leading and trailing dots are
    // skipped and make no arc.
    if (!text) return true;
    const char* p = text;
    while (*p) {
        while (*p == '.') ++p;
        if (!*p) break;
        if (arcs->size() == static_cast<size_t>(kMaxArcs)) return false;
        // Leading digits as strtoull reads them (blanks and a plus sign
        // before them, anything after them up to the dot ignored); a minus
        // sign, or a value beyond kMaxArcOctets, is refused rather than
        // read as another arc.
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
        if (*p == '-') return false;
        if (*p == '+') ++p;
        while (*p == '0' && p[1] >= '0' && p[1] <= '9') ++p;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') ++p;
        Arc arc;
        // A part without digits becomes a zero arc, so "1.x.3" reads as 1.0.3. On a refusal the
        // arcs read so far stay in the list.
        if (p > digits && !arcFromDecimal(digits, static_cast<size_t>(p - digits), &arc)) return false;
        arcs->push_back(std::move(arc));
        while (*p && *p != '.') ++p;
    }
    return true;
}

ObjectIdentifier::ObjectIdentifier(const char* text) { setText(text); }

bool ObjectIdentifier::setText(const char* text) {
    std::vector<Arc> arcs;
    const bool ok = parse(text, &arcs);
    // The arcs are stored even when the text was refused, holding those before the bad one.
    // Success does not clear an earlier error_; setContent does.
    arcs_ = std::move(arcs);
    arcCount_ = static_cast<int>(arcs_.size());
    if (!ok) error_ = 255;
    return ok;
}

char* ObjectIdentifier::toString() const {
    // No arcs print as this fixed text, not as an empty one; print() tests arcCount_ so as to
    // write nothing in that case.
    if (arcCount_ == 0) return foundation::copyText("0.0.0.0.0.0.0.0");
    std::string out;
    for (int i = 0; i < arcCount_; ++i) {
        if (i) out += '.';
        out += decimalOf(arcs_[static_cast<size_t>(i)]);
    }
    return foundation::copyText(out);
}

void ObjectIdentifier::print() const {
    std::unique_ptr<char[]> text(toString());
    if (arcCount_) std::fputs(text.get(), stdout);
}

// Returns 0 for a missing arc and for one over 32 bits, as well as for a real zero. arcFits tells
// these apart.
uint32_t ObjectIdentifier::getArc(int i) const {
    uint64_t v = 0;
    if (i < 0 || static_cast<size_t>(i) >= arcs_.size() || !smallValue(arcs_[static_cast<size_t>(i)], &v) ||
        v > 0xFFFFFFFFull)
        return 0;
    return static_cast<uint32_t>(v);
}

bool ObjectIdentifier::arcFits(int i) const {
    return i >= 0 && static_cast<size_t>(i) < arcs_.size() && lessThan(arcs_[static_cast<size_t>(i)], 0x100000000ull);
}

bool ObjectIdentifier::setArc(int i, uint32_t v) {
    if (i < 0 || i >= kMaxArcs) {
        error_ = 255;
        return false;
    }
    // Arcs in a gap before i are filled with zeros. arcCount_ does not change, so a new arc takes
    // part in printing and comparing only after setArcCount.
    if (static_cast<size_t>(i) >= arcs_.size()) arcs_.resize(static_cast<size_t>(i) + 1);
    arcs_[static_cast<size_t>(i)] = arcOf(v);
    return true;
}

bool ObjectIdentifier::setArcCount(int n) {
    if (n < 0) n = 0;
    bool ok = true;
    if (n > kMaxArcs) {
        n = kMaxArcs;
        error_ = 255;
        ok = false;
    }
    arcCount_ = n;
    // Grows the list so that it never holds fewer than arcCount_ arcs, which the loops rely on. A
    // smaller count only hides the arcs behind it; raising it again brings them back.
    if (arcs_.size() < static_cast<size_t>(n)) arcs_.resize(static_cast<size_t>(n));
    return ok;
}

std::string ObjectIdentifier::contentBytes() const {
    std::string out;
    Arc first;
    if (arcCount_ >= 1) {
        first = arcs_[1 < arcCount_ ? 1 : 0];
        if (arcCount_ == 1) first.clear();
        uint64_t a0 = 0;
        smallValue(arcs_[0], &a0);  // 0, 1 or 2 in any OID DER can carry
        // The cap keeps the product within 32 bits: 100000000 * 40 is 4000000000.
        addSmall(&first, static_cast<uint32_t>(a0 > 100000000u ? 100000000u : a0) * 40u);
    }
    appendBase128(first, &out);
    for (int i = 2; i < arcCount_; ++i) appendBase128(arcs_[static_cast<size_t>(i)], &out);
    return out;
}

bool ObjectIdentifier::setContent(const uint8_t* content, size_t n) {
    std::vector<Arc> arcs;
    bool flagged = false;
    // Empty content is read as a single zero arc.
    if (n == 0) arcs.emplace_back();
    size_t at = 0;
    while (at < n) {
        // One subidentifier: base 128, no leading 0x80 group, ending in the content.
        if (content[at] == 0x80) return false;
        size_t end = at;
        while (end < n && (content[end] & 0x80)) ++end;
        // The last group still has its continuation bit set, so the content is cut short. The
        // object is untouched on this and the other refusal, as it is assigned only after the
        // loop.
        if (end == n) return false;
        const size_t groups = end + 1 - at;
        // Past kMaxArcOctets, the arc is not converted at all.
        Arc v = groups > (kMaxArcOctets * 8 + 6) / 7 + 1 ? Arc(kMaxArcOctets + 1, '\1')
                                                        : fromBase128(content + at, groups);
        at = end + 1;
        if (arcs.empty()) {
            // Splits the first value back into two arcs: below 40 the first is 0, below 80 it is
            // 1, otherwise 2. 85 gives 2 and 85 - 80 = 5.
            const uint32_t a0 = lessThan(v, 40) ? 0 : lessThan(v, 80) ? 1 : 2;
            subtractSmall(&v, a0 * 40);
            arcs.push_back(arcOf(a0));
        }
        if (v.size() > kMaxArcOctets) flagged = true;
        if (arcs.size() < static_cast<size_t>(kMaxArcs))
            arcs.push_back(std::move(v));
        else
            flagged = true;
    }
    arcs_ = std::move(arcs);
    arcCount_ = static_cast<int>(arcs_.size());
    // Oversized or surplus arcs still return true, but set error_, so equals and equalsText then
    // report no match. Clean content resets an earlier error.
    error_ = flagged ? 255 : 0;
    return true;
}

uint8_t ObjectIdentifier::equalsText(const char* text) const {
    if (error_) return 0;
    // Plain dotted decimals ("2.5.4.3", arcs of at most 19 digits) are
    // compared as parse would read them, without making the arcs first.
    if (text && *text) {
        const char* p = text;
        int i = 0;
        bool same = true;
        for (;; ++p) {
            const char* digits = p;
            uint64_t v = 0;
            while (*p >= '0' && *p <= '9' && p - digits < 20) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
            const size_t n = static_cast<size_t>(p - digits);
            if (n == 0 || n > 19 || (*p != '.' && *p != '\0')) break;  // not plain: parsed below
            // A mismatch does not end the scan, because a later part may prove not to be plain,
            // and then parse decides on the whole text.
            if (same) same = i < arcCount_ && arcs_[static_cast<size_t>(i)] == arcOf(v);
            ++i;
            if (*p == '\0') return same && i == arcCount_ ? 255 : 0;
        }
    }
    std::vector<Arc> arcs;
    // Null or empty text has no arcs and so equals only an identifier without arcs.
    if (!parse(text, &arcs) || static_cast<int>(arcs.size()) != arcCount_) return 0;
    return sameArcs(arcs, arcs_, arcCount_) ? 255 : 0;
}

uint8_t ObjectIdentifier::equals(const ObjectIdentifier* other) const {
    if (error_ || !other || other->error_ || other->arcCount_ != arcCount_) return 0;
    return sameArcs(other->arcs_, arcs_, arcCount_) ? 255 : 0;
}

uint8_t ObjectIdentifier::hasPrefixText(const char* text) const {
    std::vector<Arc> arcs;
    // Whole arcs are compared, so "2.5" is a prefix of 2.5.4 but not of 2.50. An identifier is a
    // prefix of itself, and an empty text is a prefix of all. error_ is not looked at here or in
    // hasPrefix.
    if (!parse(text, &arcs) || static_cast<int>(arcs.size()) > arcCount_) return 0;
    return sameArcs(arcs, arcs_, static_cast<int>(arcs.size())) ? 255 : 0;
}

uint8_t ObjectIdentifier::hasPrefix(const ObjectIdentifier* other) const {
    if (!other || other->arcCount_ > arcCount_) return 0;
    return sameArcs(other->arcs_, arcs_, other->arcCount_) ? 255 : 0;
}
