// A slow, obviously correct matcher for pelk's regex dialect, for tests.
//
// It parses a pattern into a small tree by recursive descent (patterns in
// tests are short) and matches by computing sets of positions: for a set of
// start positions, the set of positions where a node can end.  Closures are
// fixed points of those sets, so empty loops need no special care.  Subjects
// may be of any length: a set is a bit vector that keeps the range of its
// words in use, and a closure adds only what its last round found.  Every
// node maps a union of start sets to the union of their end sets, so one
// evaluation from every start tells whether there is a match at all, and the
// leftmost start is found by halving the range of starts.
//
// The dialect is the lexer's, quirks included:
// - a run of ordinary or escaped characters is one literal; a closure right
//   after a run applies to its last character only;
// - a $ directly after ^, ., a class or a literal run anchors that operand at
//   the end (so "ab$*" is (ab$)*); any other $ is the end assertion;
// - .* is one operand, and .+ is . followed by .* (so ".+*" is .(.*)*);
// - ^ anywhere asserts the start of the subject, $ its end;
// - a bracket list is [...] with ranges, negation, escapes, the twelve
//   [:name:] classes of the C locale, [.c.] and [=c=], and ] as its first
//   member; a reversed range z-a stands for z, - and a; the NUL byte is an
//   ordinary character;
// - {n}, {n,} and {n,m} after an operand repeat it (a closure right after a
//   literal run repeats its last character); a { that is not followed by
//   digits and then } or , is an ordinary character, as is a { at the
//   start, after (, | or ^; .+ right before an interval is (.)+;
// - outside brackets, \s \S \w \W are classes (space; word: alnum and _),
//   \< \> \y \B assert a word's start, its end, either and neither (the
//   subject's ends count as non-word characters, a { after them is ordinary),
//   \` and \' are ^ and $; each is an operand of its own, never part of a
//   literal run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regex_reference {

// A set of positions 0 .. size-1 of a subject (position p: before byte p;
// position size-1 is the end).
class Positions {
public:
    explicit Positions(size_t size = 0) : words_((size + 63) / 64), size_(size) {}

    size_t size() const { return size_; }
    bool empty() const { return lo_ >= hi_; }
    bool has(size_t p) const { return p < size_ && (words_[p / 64] >> (p % 64) & 1); }
    void add(size_t p) {
        if (p >= size_) return;
        size_t w = p / 64;
        words_[w] |= uint64_t(1) << (p % 64);
        if (lo_ >= hi_) {
            lo_ = w;
            hi_ = w + 1;
        } else {
            lo_ = std::min(lo_, w);
            hi_ = std::max(hi_, w + 1);
        }
    }
    // Positions from p to the end.
    void add_from(size_t p) {
        for (size_t q = p; q < size_ && q % 64; ++q) add(q);
        for (size_t w = (p + 63) / 64; w * 64 < size_; ++w) {
            size_t last = std::min(size_, w * 64 + 64);
            words_[w] = last - w * 64 == 64 ? ~uint64_t(0) : (uint64_t(1) << (last - w * 64)) - 1;
            if (lo_ >= hi_) lo_ = w;
            lo_ = std::min(lo_, w);
            hi_ = std::max(hi_, w + 1);
        }
    }
    // The first position at or after p, or size() when none.
    size_t next(size_t p) const {
        if (p >= size_ || empty()) return size_;
        size_t w = std::max(p / 64, lo_);
        uint64_t bits = w == p / 64 ? words_[w] & (~uint64_t(0) << (p % 64)) : words_[w];
        for (;;) {
            if (bits) return w * 64 + size_t(__builtin_ctzll(bits));
            if (++w >= hi_) return size_;
            bits = words_[w];
        }
    }
    size_t first() const { return next(0); }
    size_t last() const {
        for (size_t w = hi_; w > lo_; --w)
            if (words_[w - 1]) return (w - 1) * 64 + 63 - size_t(__builtin_clzll(words_[w - 1]));
        return size_;
    }
    Positions& operator|=(const Positions& o) {
        for (size_t w = o.lo_; w < o.hi_; ++w) words_[w] |= o.words_[w];
        if (!o.empty()) {
            lo_ = empty() ? o.lo_ : std::min(lo_, o.lo_);
            hi_ = std::max(hi_, o.hi_);
        }
        return *this;
    }
    // The members of this set that o lacks.
    Positions minus(const Positions& o) const {
        Positions r(size_);
        for (size_t w = lo_; w < hi_; ++w) {
            r.words_[w] = words_[w] & ~(w < o.words_.size() ? o.words_[w] : 0);
            if (r.words_[w]) {
                if (r.lo_ >= r.hi_) r.lo_ = w;
                r.hi_ = w + 1;
            }
        }
        return r;
    }
    // This set with only the position p kept.
    Positions only(size_t p) const {
        Positions r(size_);
        if (has(p)) r.add(p);
        return r;
    }

private:
    std::vector<uint64_t> words_;
    size_t size_;
    size_t lo_ = 0, hi_ = 0;  // words in use: [lo_, hi_)
};

struct Node {
    enum Kind { LITERAL, CLASS, LINE_START, LINE_END, SKIP_ANY, CONCAT, ALT, STAR, PLUS, OPTIONAL, REPEAT, WORD } kind = LITERAL;
    char word = 0;        // WORD: the letter of the assertion (<, >, y or B)
    bool at_end = false;  // must end at the end of the subject
    std::string text;     // LITERAL
    bool members[256] = {};  // CLASS (also ".", with every member)
    int left = -1, right = -1;
    int min = 0, max = 0;  // REPEAT: the counts, max -1 for no bound
};

struct Regex {
    std::vector<Node> nodes;
    int root = -1;  // -1: the empty pattern (matches the empty string everywhere)
    bool ok = true;
};

namespace detail {

inline Node node(Node::Kind k) {
    Node n;
    n.kind = k;
    return n;
}

struct Parser {
    std::string_view t;
    size_t i = 0;
    Regex* re;
    bool dot_plus = false;  // the second half of a .+ is due

    bool at(char c) const { return i < t.size() && t[i] == c; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // Does an interval begin at position k (on a {)?
    bool interval_at(size_t k) const {
        if (k >= t.size() || t[k] != '{') return false;
        size_t q = k + 1;
        if (q >= t.size() || !digit(t[q])) return false;
        while (q < t.size() && digit(t[q])) ++q;
        return q < t.size() && (t[q] == '}' || t[q] == ',');
    }
    bool closure_at(size_t k) const {
        return k < t.size() && (t[k] == '*' || t[k] == '+' || t[k] == '?' || interval_at(k));
    }
    static bool special(char c) { return std::string_view("|*+?()^$.[\\").find(c) != std::string_view::npos; }
    // Is there a shorthand (a backslash and one of its letters) at k?
    bool shorthand_at(size_t k) const {
        return k + 1 < t.size() && t[k] == '\\' && std::string_view("sSwW<>yB`'").find(t[k + 1]) != std::string_view::npos;
    }
    static bool word_char(int c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    int add(Node n) {
        re->nodes.push_back(std::move(n));
        return int(re->nodes.size()) - 1;
    }
    int add2(Node::Kind k, int l, int r) {
        Node n = node(k);
        n.left = l;
        n.right = r;
        return add(std::move(n));
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The escape after a backslash at t[i - 1], up to limit.
    int escape(size_t limit) {
        if (i >= limit) return '\\';
        char c = t[i];
        const char* from = "ntfbrav";
        const char to[] = {'\n', '\t', '\f', '\b', '\r', '\a', '\v'};
        for (int k = 0; k < 7; ++k)
            if (c == from[k]) return ++i, to[k];
        if (c >= '0' && c <= '7') {
            int v = 0;
            for (int k = 0; k < 3 && i < limit && t[i] >= '0' && t[i] <= '7'; ++k) v = v * 8 + (t[i++] - '0');
            return v & 255;
        }
        ++i;
        if (c == 'x' && i < limit && hex(t[i]) >= 0) {
            int v = hex(t[i++]);
            if (i < limit && hex(t[i]) >= 0) v = v * 16 + hex(t[i++]);
            return v;
        }
        return static_cast<unsigned char>(c);
    }

    // Folds a following $ into the operand.
    int anchored(Node n) {
        if (at('$')) {
            ++i;
            n.at_end = true;
        }
        return add(std::move(n));
    }

    static bool in_class(std::string_view name, int c) {
        bool up = c >= 'A' && c <= 'Z', lo = c >= 'a' && c <= 'z', dg = c >= '0' && c <= '9';
        if (name == "alpha") return up || lo;
        if (name == "digit") return dg;
        if (name == "alnum") return up || lo || dg;
        if (name == "upper") return up;
        if (name == "lower") return lo;
        if (name == "space") return c == ' ' || (c >= 9 && c <= 13);
        if (name == "blank") return c == ' ' || c == '\t';
        if (name == "punct") return c > 32 && c < 127 && !(up || lo || dg);
        if (name == "print") return c >= 32 && c < 127;
        if (name == "graph") return c > 32 && c < 127;
        if (name == "cntrl") return c < 32 || c == 127;
        if (name == "xdigit") return dg || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        return false;
    }
    static bool known_class(std::string_view name) {
        for (const char* k : {"alpha", "digit", "alnum", "upper", "lower", "space", "blank", "punct", "print",
                              "graph", "cntrl", "xdigit"})
            if (name == k) return true;
        return false;
    }
    // One list item at i: a character (its value), a named class (256, its
    // members set in n), or -1 for an error.
    int class_item(Node& n) {
        if (t[i] == '\\') {
            ++i;
            return escape(t.size());
        }
        if (t[i] == '[' && i + 1 < t.size() && (t[i + 1] == ':' || t[i + 1] == '.' || t[i + 1] == '=')) {
            char d = t[i + 1];
            size_t body = i + 2;
            size_t close = t.find(std::string{d, ']'}, body);
            if (close == std::string_view::npos) return -1;
            std::string_view name = t.substr(body, close - body);
            i = close + 2;
            if (d != ':') return name.size() == 1 ? static_cast<unsigned char>(name[0]) : -1;
            if (!known_class(name)) return -1;
            for (int c = 0; c < 256; ++c)
                if (in_class(name, c)) n.members[c] = true;
            return 256;
        }
        return static_cast<unsigned char>(t[i++]);
    }

    int parse_class() {
        Node n = node(Node::CLASS);
        i++;
        bool neg = at('^');
        if (neg) ++i;
        bool first = true;
        int last = -1;
        for (;;) {
            if (i >= t.size()) return -1;
            if (t[i] == ']' && !first) break;
            first = false;
            if (t[i] == '-' && (last < 0 || (i + 1 < t.size() && t[i + 1] == ']'))) {
                n.members['-'] = true;
                last = '-';
                ++i;
            } else if (t[i] == '-') {
                size_t after = ++i;
                if (i >= t.size()) return -1;
                int hi = class_item(n);
                if (hi < 0 || hi == 256) return -1;
                if (last <= hi) {
                    for (int k = last; k <= hi; ++k) n.members[k] = true;
                    last = -1;
                } else {
                    n.members['-'] = true;
                    last = '-';
                    i = after;
                }
            } else {
                int item = class_item(n);
                if (item < 0) return -1;
                if (item == 256) {
                    last = -1;
                } else {
                    n.members[item] = true;
                    last = item;
                }
            }
        }
        if (neg)
            for (bool& m : n.members) m = !m;
        i++;
        return anchored(std::move(n));
    }

    // One operand, or -1 when there is none here (or the class is bad).
    int operand() {
        if (dot_plus) {  // the .* half of a .+
            dot_plus = false;
            return add(node(Node::SKIP_ANY));
        }
        if (i >= t.size()) return -1;
        char c = t[i];
        if (c == '^') {
            ++i;
            return anchored(node(Node::LINE_START));
        }
        if (c == '$') {
            ++i;
            return add(node(Node::LINE_END));
        }
        if (c == '.') {
            ++i;
            if (at('*')) {
                ++i;
                return add(node(Node::SKIP_ANY));
            }
            Node any = node(Node::CLASS);
            for (bool& m : any.members) m = true;
            if (at('+') && interval_at(i + 1)) return add(std::move(any));  // (.)+ then the interval
            if (at('+')) {
                ++i;
                dot_plus = true;
                return add(std::move(any));
            }
            return anchored(std::move(any));
        }
        if (c == '[') return parse_class();
        if (shorthand_at(i)) {
            char l = t[i + 1];
            i += 2;
            if (l == '`') return anchored(node(Node::LINE_START));
            if (l == '\'') return add(node(Node::LINE_END));
            if (l == '<' || l == '>' || l == 'y' || l == 'B') {
                Node w = node(Node::WORD);
                w.word = l;
                return add(std::move(w));
            }
            Node cl = node(Node::CLASS);
            for (int b = 0; b < 256; ++b) {
                bool in = l == 's' || l == 'S' ? in_class("space", b) : word_char(b);
                cl.members[b] = in == (l == 's' || l == 'w');
            }
            return anchored(std::move(cl));
        }
        if (c != '\\' && special(c)) return -1;
        // A literal run; its last character alone when a closure follows.
        std::string run;
        size_t last_begin = i;
        while (i < t.size() && (t[i] == '\\' || !special(t[i])) && (run.empty() || !interval_at(i)) &&
               !shorthand_at(i)) {
            last_begin = i;
            if (t[i] == '\\') {
                ++i;
                run += char(escape(t.size()));
            } else {
                run += t[i++];
            }
        }
        if (run.size() > 1 && closure_at(i)) {
            run.pop_back();
            i = last_begin;
        }
        Node n = node(Node::LITERAL);
        n.text = run;
        return anchored(std::move(n));
    }

    int atom() {
        if (!dot_plus && at('(')) {
            ++i;
            int inner = alternation();
            if (inner < 0 || !at(')')) return -1;
            ++i;
            return inner;
        }
        return operand();
    }

    // The interval at i: its counts, or false when it is malformed or out
    // of range.
    bool interval(int* min, int* max) {
        auto count = [&] {
            long v = 0;
            while (i < t.size() && digit(t[i])) v = std::min(v * 10 + (t[i++] - '0'), 100000L);
            return int(v);
        };
        ++i;
        *min = *max = count();
        if (at(',')) {
            ++i;
            *max = i < t.size() && digit(t[i]) ? count() : -1;
        }
        if (!at('}')) return false;
        ++i;
        return *min <= 255 && *max <= 255 && (*max < 0 || *min <= *max);
    }

    int postfix() {
        int a = atom();
        if (a < 0) return -1;
        while (!dot_plus && closure_at(i)) {
            if (at('{') && (re->nodes[a].kind == Node::LINE_START || re->nodes[a].kind == Node::WORD))
                break;  // ^{ : an ordinary {
            if (at('{')) {
                int min, max;
                if (!interval(&min, &max)) return -1;
                a = add2(Node::REPEAT, a, -1);
                re->nodes[a].min = min;
                re->nodes[a].max = max;
                continue;
            }
            char c = t[i++];
            a = add2(c == '*' ? Node::STAR : c == '+' ? Node::PLUS : Node::OPTIONAL, a, -1);
        }
        return a;
    }

    bool starts_operand() const { return dot_plus || (i < t.size() && t[i] != '|' && t[i] != ')' && t[i] != '*' && t[i] != '+' && t[i] != '?'); }

    int concatenation() {
        int a = postfix();
        if (a < 0) return -1;
        while (starts_operand()) {
            int b = postfix();
            if (b < 0) return -1;
            a = add2(Node::CONCAT, a, b);
        }
        return a;
    }

    int alternation() {
        int a = concatenation();
        if (a < 0) return -1;
        while (at('|')) {
            ++i;
            int b = concatenation();
            if (b < 0) return -1;
            a = add2(Node::ALT, a, b);
        }
        return a;
    }
};

inline Positions ends(const Regex& re, int k, const Positions& from, std::string_view s, bool not_at_start) {
    const Node& n = re.nodes[k];
    size_t len = s.size();
    Positions out(len + 1);
    switch (n.kind) {
    case Node::LITERAL:
        for (size_t p = from.first(); p <= len; p = from.next(p + 1))
            if (s.substr(p, n.text.size()) == n.text) out.add(p + n.text.size());
        break;
    case Node::CLASS:
        for (size_t p = from.first(); p < len; p = from.next(p + 1))
            if (n.members[static_cast<unsigned char>(s[p])]) out.add(p + 1);
        break;
    case Node::LINE_START:
        if (!not_at_start) out = from.only(0);
        break;
    case Node::LINE_END:
        out = from.only(len);
        break;
    case Node::WORD:
        for (size_t p = from.first(); p <= len; p = from.next(p + 1)) {
            bool before = p > 0 && Parser::word_char(static_cast<unsigned char>(s[p - 1]));
            bool after = p < len && Parser::word_char(static_cast<unsigned char>(s[p]));
            bool holds = n.word == '<' ? !before && after
                         : n.word == '>' ? before && !after
                         : n.word == 'y' ? before != after
                                         : before == after;
            if (holds) out.add(p);
        }
        break;
    case Node::SKIP_ANY:
        if (!from.empty()) out.add_from(from.first());
        break;
    case Node::CONCAT:
        out = ends(re, n.right, ends(re, n.left, from, s, not_at_start), s, not_at_start);
        break;
    case Node::ALT:
        out = ends(re, n.left, from, s, not_at_start);
        out |= ends(re, n.right, from, s, not_at_start);
        break;
    case Node::OPTIONAL:
        out = from;
        out |= ends(re, n.left, from, s, not_at_start);
        break;
    case Node::STAR:
    case Node::PLUS: {
        // Each round continues only from the positions the last one added.
        Positions reach = n.kind == Node::STAR ? from : ends(re, n.left, from, s, not_at_start);
        Positions fresh = reach;
        while (!fresh.empty()) {
            fresh = ends(re, n.left, fresh, s, not_at_start).minus(reach);
            reach |= fresh;
        }
        out = reach;
        break;
    }
    case Node::REPEAT: {
        Positions reach = from;
        for (int i = 0; i < n.min; ++i) reach = ends(re, n.left, reach, s, not_at_start);
        out = reach;
        if (n.max < 0) {
            // The copies past the least number are a star: each round goes
            // on only from the positions the last one added, so a body that
            // advances one position at a time costs one pass, not one pass
            // per round over everything reached.
            Positions fresh = reach;
            while (!fresh.empty()) {
                fresh = ends(re, n.left, fresh, s, not_at_start).minus(out);
                out |= fresh;
            }
            break;
        }
        for (int i = n.min; i < n.max; ++i) {
            reach = ends(re, n.left, reach, s, not_at_start);
            if (reach.minus(out).empty()) break;  // nothing new: later copies add nothing either
            out |= reach;
        }
        break;
    }
    }
    if (n.at_end) out = out.only(len);
    return out;
}

}  // namespace detail

// Parses a pattern; ok is false when it has an error (of any kind).
inline Regex parse(std::string_view text) {
    Regex re;
    if (text.empty()) return re;
    detail::Parser p{text, 0, &re};
    re.root = p.alternation();
    re.ok = re.root >= 0 && p.i == text.size() && !p.dot_plus;
    return re;
}

// The positions where a match starting at one of the starts can end.
inline Positions ends_from(const Regex& re, std::string_view s, const Positions& starts, bool not_at_start = false) {
    if (re.root < 0) return starts;
    return detail::ends(re, re.root, starts, s, not_at_start);
}

inline bool test(const Regex& re, std::string_view s) {
    Positions all(s.size() + 1);
    all.add_from(0);
    return !ends_from(re, s, all).empty();
}

// Leftmost-longest: false when there is no match.
inline bool match(const Regex& re, std::string_view s, size_t* start, size_t* len, bool not_at_start = false) {
    auto starts_to = [&](size_t last) {
        Positions p(s.size() + 1);
        p.add_from(0);
        return p.minus([&] {
            Positions after(s.size() + 1);
            after.add_from(last + 1);
            return after;
        }());
    };
    // The leftmost start: the least k for which some start in 0..k matches.
    if (ends_from(re, s, starts_to(s.size()), not_at_start).empty()) return false;
    size_t lo = 0, hi = s.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ends_from(re, s, starts_to(mid), not_at_start).empty())
            lo = mid + 1;
        else
            hi = mid;
    }
    Positions one(s.size() + 1);
    one.add(lo);
    *start = lo;
    *len = ends_from(re, s, one, not_at_start).last() - lo;
    return true;
}

}  // namespace regex_reference
