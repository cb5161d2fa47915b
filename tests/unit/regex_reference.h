// A slow, obviously correct matcher for pelk's regex dialect, for tests.
//
// It parses a pattern into a small tree by recursive descent (patterns in
// tests are short) and matches by computing sets of positions: for a set of
// start positions, the set of positions where a node can end.  Closures are
// fixed points of those sets, so empty loops need no special care.  Subjects
// are at most 63 bytes (the sets are 64-bit masks).
//
// The dialect is the lexer's, quirks included:
// - a run of ordinary or escaped characters is one literal; a closure right
//   after a run applies to its last character only;
// - a $ directly after ^, ., a class or a literal run anchors that operand at
//   the end (so "ab$*" is (ab$)*); any other $ is the end assertion;
// - .* is one operand, and .+ is . followed by .* (so ".+*" is .(.*)*);
// - ^ anywhere asserts the start of the subject, $ its end;
// - a class is [...] with ranges, negation and escapes; a reversed range
//   z-a stands for z, - and a; the NUL byte is an ordinary character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regex_reference {

using Mask = uint64_t;  // bit p: position p of the subject

struct Node {
    enum Kind { LITERAL, CLASS, LINE_START, LINE_END, SKIP_ANY, CONCAT, ALT, STAR, PLUS, OPTIONAL } kind = LITERAL;
    bool at_end = false;  // must end at the end of the subject
    std::string text;     // LITERAL
    bool members[256] = {};  // CLASS (also ".", with every member)
    int left = -1, right = -1;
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
    static bool special(char c) { return std::string_view("|*+?()^$.[\\").find(c) != std::string_view::npos; }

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

    int parse_class() {
        size_t p = i + 1;
        if (p >= t.size() || t[p] == ']' || (t[p] == '^' && p + 1 < t.size() && t[p + 1] == ']')) return -1;
        size_t close = p;
        for (;; ++close) {
            while (close < t.size() && t[close] != ']') ++close;
            if (close >= t.size()) return -1;
            size_t b = 0;
            while (close - b > p && t[close - b - 1] == '\\') ++b;
            if (b % 2 == 0) break;
        }
        Node n = node(Node::CLASS);
        bool neg = t[p] == '^';
        i = neg ? p + 1 : p;
        int last = -1;
        while (i < close) {
            char c = t[i];
            if (c == '\\') {
                ++i;
                last = escape(close);
                n.members[last] = true;
            } else if (c == '-' && (last < 0 || i + 1 == close)) {
                n.members['-'] = true;
                last = '-';
                ++i;
            } else if (c == '-') {
                size_t after = ++i;
                int hi;
                if (t[i] == '\\') {
                    ++i;
                    hi = escape(close);
                } else {
                    hi = static_cast<unsigned char>(t[i++]);
                }
                if (last <= hi) {
                    for (int k = last; k <= hi; ++k) n.members[k] = true;
                    last = -1;
                } else {
                    n.members['-'] = true;
                    last = '-';
                    i = after;
                }
            } else {
                last = static_cast<unsigned char>(c);
                n.members[last] = true;
                ++i;
            }
        }
        if (neg)
            for (bool& m : n.members) m = !m;
        i = close + 1;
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
            if (at('+')) {
                ++i;
                dot_plus = true;
                return add(std::move(any));
            }
            return anchored(std::move(any));
        }
        if (c == '[') return parse_class();
        if (c != '\\' && special(c)) return -1;
        // A literal run; its last character alone when a closure follows.
        std::string run;
        size_t last_begin = i;
        while (i < t.size() && (t[i] == '\\' || !special(t[i]))) {
            last_begin = i;
            if (t[i] == '\\') {
                ++i;
                run += char(escape(t.size()));
            } else {
                run += t[i++];
            }
        }
        if (run.size() > 1 && (at('*') || at('+') || at('?'))) {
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

    int postfix() {
        int a = atom();
        if (a < 0) return -1;
        while (!dot_plus && (at('*') || at('+') || at('?'))) {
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

inline Mask ends(const Regex& re, int k, Mask from, std::string_view s, bool not_at_start) {
    const Node& n = re.nodes[k];
    size_t len = s.size();
    Mask all = len >= 63 ? ~Mask(0) : (Mask(1) << (len + 1)) - 1;
    Mask out = 0;
    switch (n.kind) {
    case Node::LITERAL:
        for (size_t p = 0; p <= len; ++p)
            if ((from >> p & 1) && s.substr(p, n.text.size()) == n.text) out |= Mask(1) << (p + n.text.size());
        break;
    case Node::CLASS:
        for (size_t p = 0; p < len; ++p)
            if ((from >> p & 1) && n.members[static_cast<unsigned char>(s[p])]) out |= Mask(1) << (p + 1);
        break;
    case Node::LINE_START:
        out = not_at_start ? 0 : from & 1;
        break;
    case Node::LINE_END:
        out = from & (Mask(1) << len);
        break;
    case Node::SKIP_ANY:
        for (size_t p = 0; p <= len; ++p)
            if (from >> p & 1) {
                out = all & ~((Mask(1) << p) - 1);
                break;
            }
        break;
    case Node::CONCAT:
        out = ends(re, n.right, ends(re, n.left, from, s, not_at_start), s, not_at_start);
        break;
    case Node::ALT:
        out = ends(re, n.left, from, s, not_at_start) | ends(re, n.right, from, s, not_at_start);
        break;
    case Node::OPTIONAL:
        out = from | ends(re, n.left, from, s, not_at_start);
        break;
    case Node::STAR:
    case Node::PLUS: {
        Mask reach = n.kind == Node::STAR ? from : ends(re, n.left, from, s, not_at_start);
        for (;;) {
            Mask more = reach | ends(re, n.left, reach, s, not_at_start);
            if (more == reach) break;
            reach = more;
        }
        out = reach;
        break;
    }
    }
    if (n.at_end) out &= Mask(1) << len;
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

// The positions where a match starting at p can end.
inline Mask ends_from(const Regex& re, std::string_view s, size_t p, bool not_at_start = false) {
    if (re.root < 0) return Mask(1) << p;
    return detail::ends(re, re.root, Mask(1) << p, s, not_at_start);
}

inline bool test(const Regex& re, std::string_view s) {
    for (size_t p = 0; p <= s.size(); ++p)
        if (ends_from(re, s, p)) return true;
    return false;
}

// Leftmost-longest: false when there is no match.
inline bool match(const Regex& re, std::string_view s, size_t* start, size_t* len, bool not_at_start = false) {
    for (size_t p = 0; p <= s.size(); ++p) {
        Mask e = ends_from(re, s, p, not_at_start);
        if (!e) continue;
        size_t last = 63 - size_t(__builtin_clzll(e));
        *start = p;
        *len = last - p;
        return true;
    }
    return false;
}

}  // namespace regex_reference
