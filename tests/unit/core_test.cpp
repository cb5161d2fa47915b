// Values, conversions, the allocator, the symbol table and arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/check.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "base/unicode.h"
#include "compiler/compile.h"
#include "fields/field.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

// Start-up state the conversions rely on (CONVFMT, SUBSEP), made once.
struct CoreEnvironment : ::testing::Environment {
    void SetUp() override {
        static bool done;
        if (done) return;
        done = true;
        install_builtin_variables();
        init_record_variables();
    }
};
const auto* core_env = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

Cell str(const char* s, CellKind kind = CELL_STRING) {
    Cell c{};
    c.kind = kind;
    c.ref = make_string(s, std::strlen(s));
    return c;
}
Cell num(double d) {
    Cell c{};
    set_number(&c, d);
    return c;
}
std::string text(const Cell& c) { return std::string(cell_string(&c)->text, cell_string(&c)->len); }

std::string as_string(double d) {
    Cell c = num(d);
    to_string(&c);
    std::string s = text(c);
    release(&c);
    return s;
}

TEST(Conversions, NumberToString) {
    struct { double d; const char* want; } cases[] = {
        {3, "3"}, {0.1, "0.1"}, {1e6, "1000000"}, {2147483647.0, "2147483647"},
        {2147483648.0, "2147483648"}, {-0.0, "0"}, {-3.5, "-3.5"}, {1e300, "1e+300"},
        {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
        {9223372036854775807.0, "9.22337e+18"},    // 2^63 is not a 64-bit integer
        {-9223372036854775808.0, "-9223372036854775808"},
        {1.0 / 3, "0.333333"},
    };
    for (auto& c : cases) EXPECT_EQ(as_string(c.d), c.want) << c.d;
    EXPECT_EQ(as_string(NAN).substr(0, 4).find("nan") != std::string::npos, true);
}

TEST(Conversions, StringToNumber) {
    struct { const char* s; double want; } cases[] = {
        {"12abc", 12}, {"abc", 0}, {" 3 ", 3}, {"0x10", 0}, {"1e5", 1e5}, {".5", 0.5},
        {"-.5e1", -5}, {"1e", 1}, {"+7", 7}, {"inf", 0}, {"nan", 0}, {"1e-999", 0}, {"", 0},
        {"\t\n 42", 42}, {"123456789012345678901", 123456789012345678901.0},
        {"1e400", HUGE_VAL}, {"-1e400x", -HUGE_VAL}, {"1e-400", 0},
    };
    for (auto& c : cases) {
        Cell x = str(c.s);
        to_number(&x);
        EXPECT_EQ(x.kind, CELL_NUMBER);
        EXPECT_DOUBLE_EQ(x.num, c.want) << c.s;
    }
}

// Text to number: the short-decimal shortcut must give the bits the C
// library's conversion gives (the general path), sign of zero included,
// and end at the same place.
TEST(Conversions, ShortDecimalsMatchGeneralPath) {
    std::vector<std::string> texts = {
        "0", "-0", "+0", "0.0", "-0.000", ".5", "5.", "-.5e1", "1e22", "1e23", "9007199254740992",
        "9007199254740993", "9007199254740993.0", "1234567890123456789", "12345678901234567890",
        "0.1", "0.3", "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308", "1e400",
        "-1e400", "1e-400", "123.456e-3", "123.456E+3", "0.000000000000000000001234", "1e-22",
        "3.14159265358979323846", "  42x", "1e", "1e+", ".e3", "1.5e-7", "100000000000000000000000",
        "0.000123456789012345678", "8.5", "4.35", "0.07", "1e0001", "00000000000000000000001.5",
    };
    uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(seed >> 33);
    };
    for (int i = 0; i < 20000; i++) {
        std::string t = next() % 4 == 0 ? "-" : "";
        for (unsigned n = next() % 12; n; n--) t += static_cast<char>('0' + next() % 10);
        if (next() % 2) {
            t += '.';
            for (unsigned n = next() % 12; n; n--) t += static_cast<char>('0' + next() % 10);
        }
        if (next() % 3 == 0) t += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        double got[2];
        const char* end[2];
        for (int general = 0; general < 2; general++) {
            fast_paths = general == 0;
            bool range;
            got[general] = scan_decimal(t.data(), t.size(), &end[general], &range);
        }
        fast_paths = true;
        EXPECT_EQ(std::memcmp(&got[0], &got[1], sizeof(double)), 0) << t << ": " << got[0] << " " << got[1];
        EXPECT_EQ(end[0], end[1]) << t;
    }
}

TEST(Conversions, ClampToLong) {
    EXPECT_EQ(clamp_to_long(1e300), 9223372036854775807L);
    EXPECT_EQ(clamp_to_long(-1e300), -9223372036854775807L);
    EXPECT_EQ(clamp_to_long(NAN), -9223372036854775807L);
    EXPECT_EQ(clamp_to_long(-3.9), -3);
    EXPECT_EQ(clamp_to_long(3.9), 3);
}

TEST(Conversions, LooksNumeric) {
    // The compile-time blanks are in force here: \n is not a blank, \r is.
    struct { const char* s; bool numeric; double value; } cases[] = {
        {" 12 ", true, 12}, {"+1.5", true, 1.5}, {"-.5", true, -0.5}, {"1.", true, 1},
        {"1e5", true, 1e5}, {"\t3\t", true, 3}, {"12\r", true, 12}, {"", false, 0},
        {"   ", false, 0}, {".", false, 0}, {"1e", false, 0}, {"0x10", false, 0},
        {"1 2", false, 0}, {"abc", false, 0}, {"12abc", false, 0}, {"12\n", false, 0},
        {"1e-999", true, 0}, {"e5", false, 0}, {"1e999", true, HUGE_VAL}, {" -1e999 ", true, -HUGE_VAL},
    };
    for (auto& c : cases) {
        Cell x = str(c.s, CELL_MAYBE_NUM);
        test_strnum(&x);
        EXPECT_EQ(x.kind, c.numeric ? CELL_STRNUM : CELL_STRING) << '"' << c.s << '"';
        if (c.numeric) {
            EXPECT_DOUBLE_EQ(x.num, c.value) << c.s;
        }
        EXPECT_EQ(text(x), c.s);  // the text is kept either way
        release(&x);
    }
}

// The invariant checks run in the sanitizer build only; elsewhere the
// condition is not even evaluated.
TEST(Checks, ActiveInTheSanitizerBuildOnly) {
    int evaluated = 0;
    PELK_ASSERT(++evaluated > 0);
#ifdef PELK_SANITIZE
    EXPECT_EQ(evaluated, 1);
#else
    EXPECT_EQ(evaluated, 0);
#endif
}

#ifdef PELK_SANITIZE
// An accessor handed a cell of another kind ends the run, naming the check.
TEST(ChecksDeathTest, AccessorsCheckTheKind) {
    Cell n = num(1);
    EXPECT_DEATH(cell_string(&n), "pelk: bozo: check failed: holds_string\\(c->kind\\)");
    EXPECT_DEATH(count_of(&n), "check failed: c->kind == CELL_COUNT");
    Cell count;
    set_count(&count, 3);
    EXPECT_EQ(count_of(&count), 3);
}
#endif

TEST(Conversions, Truth) {
    Cell unset{};
    EXPECT_FALSE(truth(&unset));
    Cell zero = num(0), one = num(2);
    EXPECT_FALSE(truth(&zero));
    EXPECT_TRUE(truth(&one));
    Cell s0 = str("0.0");  // a string constant is true when not empty
    EXPECT_TRUE(truth(&s0));
    Cell f0 = str("0.0", CELL_MAYBE_NUM);  // input that looks like zero is false
    EXPECT_FALSE(truth(&f0));
    Cell empty = str("");
    EXPECT_FALSE(truth(&empty));
}

int cmp(Cell a, Cell b) {
    Cell pair[2] = {a, b};
    return compare(pair);
}

TEST(Conversions, Compare) {
    EXPECT_EQ(cmp(Cell{}, Cell{}), 0);
    EXPECT_EQ(cmp(Cell{}, num(0)), 0);
    EXPECT_EQ(cmp(Cell{}, str("")), 0);
    EXPECT_LT(cmp(num(10), str("9")), 0);  // number with a string constant: strings
    EXPECT_GT(cmp(str("10", CELL_MAYBE_NUM), str("9", CELL_MAYBE_NUM)), 0);  // fields: numbers
    EXPECT_GT(cmp(str("abc", CELL_MAYBE_NUM), num(0)), 0);  // not numeric: strings
    EXPECT_LT(cmp(str("10"), str("9")), 0);
    EXPECT_EQ(cmp(str("1e2", CELL_MAYBE_NUM), num(100)), 0);
    // Numbers are totally ordered: a NaN equals any NaN and is above +inf.
    struct { double a, b; int want; } order[] = {
        {NAN, NAN, 0}, {NAN, -NAN, 0}, {NAN, 1, 1}, {NAN, HUGE_VAL, 1}, {-NAN, -HUGE_VAL, 1},
        {1, NAN, -1}, {HUGE_VAL, NAN, -1}, {HUGE_VAL, HUGE_VAL, 0}, {-HUGE_VAL, HUGE_VAL, -1},
        {HUGE_VAL, 1e308, 1}, {0.0, -0.0, 0},
    };
    for (auto& o : order) {
        int c = cmp(num(o.a), num(o.b));
        EXPECT_EQ((c > 0) - (c < 0), o.want) << o.a << " vs " << o.b;
        EXPECT_EQ(compare_doubles(o.a, o.b), o.want) << o.a << " vs " << o.b;
    }
    EXPECT_EQ(cmp(str("1e400", CELL_MAYBE_NUM), num(HUGE_VAL)), 0);
    // NUL bytes are ordinary characters.
    Cell a{}, b{};
    a.kind = b.kind = CELL_STRING;
    a.ref = make_string("a\0b", 3);
    b.ref = make_string("a\0c", 3);
    EXPECT_LT(cmp(a, b), 0);
}

TEST(Conversions, Separator) {
    struct { const char* s; uint16_t kind; } cases[] = {
        {" ", CELL_SPACE_SPLIT}, {"", CELL_NULL_SPLIT},
    };
    for (auto& c : cases) {
        Cell x = str(c.s);
        to_separator(&x);
        EXPECT_EQ(x.kind, c.kind) << '"' << c.s << '"';
    }
}

TEST(Conversions, CopySharesStrings) {
    Cell a = str("shared");
    StringObj* s = cell_string(&a);
    Cell b;
    cell_copy(&b, &a);
    EXPECT_EQ(b.ref, s);
    EXPECT_EQ(s->refs, 2u);
    release(&b);
    EXPECT_EQ(s->refs, 1u);
    Cell e = str("");
    EXPECT_EQ(e.ref, empty_string);
    release(&e);
}

TEST(NumberFormat, CheckedFormats) {
    struct { const char* fmt; double d; const char* want; } cases[] = {
        {"%.2f", 3.14159, "3.14"}, {"%d", 2.5, "2"}, {"x%.3gy", 0.12345, "x0.123y"},
        {"%s", 0.5, "0.5"}, {"%n", 0.5, "0.5"}, {"%d%d", 0.5, "0.5"}, {"%*d", 0.5, "0.5"},
        {"%5.1e", 12.5, "1.2e+01"}, {"100%%", 0.5, "100%"},
        // Non-finite values: the C library's text, or through an integer
        // conversion "inf"/"-inf"/"nan" padded by the width and - alone.
        {"%.6g", HUGE_VAL, "inf"}, {"%.2f", -HUGE_VAL, "-inf"}, {"%e", NAN, "nan"},
        {"%5d", HUGE_VAL, "  inf"}, {"%-5x|", -HUGE_VAL, "-inf |"}, {"%c", NAN, "nan"},
        {"%+07.3i", -NAN, "    nan"}, {"<%u>", HUGE_VAL, "<inf>"},
    };
    for (auto& c : cases) {
        StringObj* f = make_string(c.fmt);
        char buf[256];
        format_number(c.d, f, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.fmt;
        string_unref(f);
    }
    StringObj* ok = make_string("%.6g");
    StringObj* bad = make_string("%s");
    EXPECT_TRUE(number_format_usable(ok));
    EXPECT_FALSE(number_format_usable(bad));
}

#ifndef PELK_SANITIZE
TEST(Allocator, FreeListsAndChunks) {
    void* a = block_alloc(16);
    block_free(a, 16);
    EXPECT_EQ(block_alloc(16), a);  // the same area comes back
    // A 17-block area comes from the system heap and goes back to it.
    void* big = block_alloc(17);
    block_free(big, 17);
    // Realloc keeps the first bytes.
    char* p = static_cast<char*>(block_alloc(blocks_for(10)));
    std::memcpy(p, "0123456789", 10);
    char* q = static_cast<char*>(block_realloc(p, 10, 30));
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
    EXPECT_EQ(block_alloc(2), p);  // the old 2 blocks were freed
}
#endif

TEST(Symbols, HashAndMoveToFront) {
    EXPECT_EQ(hash_name(""), 0);
    EXPECT_EQ(hash_name("a"), 97);
    EXPECT_EQ(hash_name("ab"), 292);
    // Two names of one bucket, found by search.
    std::vector<std::string> same;
    unsigned bucket = symtab_detail::bucket_of("zzaa");
    for (char c = 'a'; c <= 'z' && same.size() < 2; c++)
        for (char d = 'a'; d <= 'z' && same.size() < 2; d++) {
            std::string n = std::string("zz") + c + d;
            if (symtab_detail::bucket_of(n.c_str()) == bucket) same.push_back(n);
        }
    ASSERT_EQ(same.size(), 2u);
    Symbol* first = find_symbol(same[0].c_str());
    Symbol* second = find_symbol(same[1].c_str());
    auto head = [&] { return &symtab_detail::buckets[symtab_detail::bucket_of(same[0].c_str())]->sym; };
    EXPECT_EQ(head(), second);
    EXPECT_EQ(find_symbol(same[0].c_str()), first);
    EXPECT_EQ(head(), first);
}

// The table grows under many names (large profile) and every name keeps its
// symbol, also one shadowed by a parameter while the table grows.
TEST(Symbols, ManyNames) {
    std::vector<Symbol*> syms;
    Symbol* g = find_symbol("grow_0");
    use_as_scalar(g);
    Symbol* local = shadow_name("grow_0");
    for (int i = 1; i < 20000; i++) syms.push_back(find_symbol(("grow_" + std::to_string(i)).c_str()));
    EXPECT_EQ(find_symbol("grow_0"), local);
    restore_names();
    EXPECT_EQ(find_symbol("grow_0"), g);
    for (int i = 1; i < 20000; i++)
        ASSERT_EQ(find_symbol(("grow_" + std::to_string(i)).c_str()), syms[static_cast<size_t>(i - 1)]) << i;
    if (profile::symbol_table_grows)
        EXPECT_GE(symtab_detail::bucket_count, 8192u);
    else
        EXPECT_EQ(symtab_detail::bucket_count, 53u);
}

TEST(Symbols, ShadowAndRestore) {
    Symbol* x = find_symbol("shadowed_x");
    use_as_scalar(x);
    Cell* cell = x->payload.cell;
    uint8_t types[2] = {SYM_LOCAL_NONE, SYM_LOCAL_NONE};
    active_param_types = types;
    Symbol* local = shadow_name("shadowed_x");
    local->offset = 1;
    EXPECT_EQ(find_symbol("shadowed_x"), local);
    use_as_array(local);
    EXPECT_EQ(types[1], SYM_LOCAL_ARRAY);
    restore_names();
    active_param_types = nullptr;
    Symbol* back = find_symbol("shadowed_x");
    EXPECT_EQ(back->kind, SYM_VAR);
    EXPECT_EQ(back->payload.cell, cell);
}

TEST(Symbols, NameOf) {
    Symbol* v = find_symbol("listed_var");
    use_as_scalar(v);
    EXPECT_STREQ(symbol_name_of(SYM_VAR, v->payload.cell), "listed_var");
    Cell loose{};
    EXPECT_STREQ(symbol_name_of(SYM_VAR, &loose), "unknown");
}

struct ArrayFixture : ::testing::Test {
    Array* a = new_array();
    ~ArrayFixture() override { free_array(a); }
    Cell* at(Cell key, int create = CREATE_YES) {
        Cell* v = array_find(a, &key, create);
        release(&key);
        return v;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        Cell var{};
        ArrayLoopState st{};
    st.variable = &var;
    st.table = a;
    st.bucket = -1;
        while (array_next(&st)) out.push_back(text(var));
        release(&var);
        return out;
    }
};

TEST_F(ArrayFixture, StringAndIntegerKeysMeet) {
    Cell* one = at(str("1"));
    EXPECT_EQ(at(num(1)), one);
    EXPECT_EQ(at(num(1.0)), one);
    EXPECT_NE(at(str("01")), one);
    EXPECT_NE(at(str("07", CELL_MAYBE_NUM)), at(num(7)));
    at(num(-1));
    at(num(0.5));
    EXPECT_NE(at(str("-1"), CREATE_NONE), nullptr);
    EXPECT_NE(at(str("0.5"), CREATE_NONE), nullptr);
    EXPECT_EQ(at(str("absent"), CREATE_NONE), nullptr);
    EXPECT_EQ(at(str("absent"), CREATE_NONE), nullptr);  // the test does not create
}

TEST_F(ArrayFixture, DeleteAndReuse) {
    *at(str("x")) = num(5);
    Cell k = str("x");
    array_delete(a, &k);
    EXPECT_EQ(at(str("x"), CREATE_NONE), nullptr);
    Cell* again = at(str("x"));
    EXPECT_EQ(again->kind, CELL_UNSET);
    Cell n = num(3);
    at(num(3));
    array_delete(a, &n);
    EXPECT_EQ(at(str("3"), CREATE_NONE), nullptr);
}

TEST_F(ArrayFixture, LoopOrderAndDeletionDuringLoop) {
    // Keys land in buckets by the 16-bit hash; the walk goes bucket by bucket,
    // newest first inside a bucket.
    for (const char* k : {"a", "b", "c", "ab"}) at(str(k));
    std::vector<std::string> order = keys();
    // Hashes: a 97, b 98, c 99, ab 292.
    std::vector<std::string> want = profile::large ? std::vector<std::string>{"ab", "a", "b", "c"}
                                                   : std::vector<std::string>{"a", "b", "c", "ab"};
    EXPECT_EQ(order, want);
    // Deleting every element visited visits each once.
    Cell var{};
    ArrayLoopState st{};
    st.variable = &var;
    st.table = a;
    st.bucket = -1;
    int visits = 0;
    while (array_next(&st)) {
        Cell k;
        cell_copy(&k, &var);
        array_delete(a, &k);
        release(&k);
        visits++;
    }
    release(&var);
    EXPECT_EQ(visits, 4);
    EXPECT_TRUE(keys().empty());
}

TEST_F(ArrayFixture, SplitPiecesReplaceContents) {
    for (int i = 1; i <= 5; i++) at(num(i));
    at(str("x"));
    for (int i = 1; i <= 3; i++) split_buffer[i] = make_string(std::to_string(i * 10).c_str());
    load_split_pieces(a, 3);
    std::vector<std::string> k = keys();
    EXPECT_EQ(k.size(), 3u);
    Cell* two = at(num(2), CREATE_NONE);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->kind, CELL_MAYBE_NUM);
    EXPECT_EQ(text(*two), "20");
    EXPECT_EQ(at(str("x"), CREATE_NONE), nullptr);
}

// The walk of an array, key=value, in for-in order.
std::string walk(Array* a) {
    std::string out;
    Cell var{};
    ArrayLoopState st{};
    st.variable = &var;
    st.table = a;
    st.bucket = -1;
    while (array_next(&st)) {
        Cell k;
        cell_copy(&k, &var);
        Cell* v = array_find(a, &k, CREATE_NONE);
        release(&k);
        Cell shown;
        cell_copy(&shown, v);
        to_string(&shown);
        out += text(var) + "=" + text(shown) + " ";
        release(&shown);
    }
    release(&var);
    return out;
}

// Splits that reuse the keys of the last one take a shortcut; the array
// must end exactly as the general path leaves it, in for-in order too,
// whatever the extents and whatever was done to the array in between.
TEST(Arrays, SplitReuseMatchesGeneralPath) {
    const int big = profile::split_buffer_size + 40;  // crosses into the overflow list
    struct Step {
        int pieces;          // split into this many pieces; -1: no split
        const char* add;     // then create this key (or null)
        const char* remove;  // then delete this key (or null)
    } steps[] = {
        {3, nullptr, nullptr}, {5, nullptr, nullptr}, {2, nullptr, nullptr}, {0, nullptr, nullptr},
        {big, nullptr, nullptr}, {7, nullptr, nullptr}, {big + 3, nullptr, nullptr},
        {4, "x", nullptr}, {6, nullptr, nullptr}, {6, nullptr, "2"}, {3, nullptr, nullptr},
        {6, "10", nullptr}, {12, nullptr, nullptr}, {1, nullptr, "1"}, {-1, "1", nullptr},
        {2, nullptr, nullptr}, {9, "07", nullptr}, {9, nullptr, nullptr},
    };
    std::vector<std::string> runs[2];
    for (int general = 0; general < 2; general++) {
        fast_paths = general == 0;
        Array* a = new_array();
        int round = 0;
        for (const Step& st : steps) {
            round++;
            if (st.pieces >= 0) {
                std::string s;
                for (int i = 1; i <= st.pieces; i++)
                    s += (i > 1 ? "," : "") + std::to_string(round * 1000 + i);
                int64_t n = st.pieces ? split_on_char(s.data(), s.size(), ',') : 0;
                ASSERT_EQ(n, st.pieces);
                load_split_pieces(a, n);
            }
            if (st.add) {
                Cell k = str(st.add);
                set_number(array_find(a, &k, CREATE_YES), round);
                release(&k);
            }
            if (st.remove) {
                Cell k = str(st.remove);
                array_delete(a, &k);
                release(&k);
            }
            runs[general].push_back(walk(a));
        }
        free_array(a);
    }
    fast_paths = true;
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); i++) EXPECT_EQ(runs[0][i], runs[1][i]) << "step " << i + 1;
    // A shorter split leaves exactly its own pieces.
    const std::string& third = runs[0][2];
    EXPECT_EQ(std::count(third.begin(), third.end(), ' '), 2) << third;
    EXPECT_NE(third.find("1=3001 "), std::string::npos) << third;
    EXPECT_NE(third.find("2=3002 "), std::string::npos) << third;
}

// The bucket of a key by the name hash (h = 2h + c, 16 bits).
unsigned name_bucket(const std::string& k) {
    uint16_t h = 0;
    for (unsigned char c : k) h = static_cast<uint16_t>(2 * h + c);
    return h % profile::array_hash_size;
}

// A free slot keeps its place in the walk when a key longer than the slot
// was made for takes it, and again when a short key takes it back.
// A value stored through an element's address after the element was
// deleted (a[k] = a[k] f(), f deleting it) is let go when the slot is
// reused and when the array is freed.
TEST_F(ArrayFixture, ValueLeftInFreeSlotIsReleased) {
    for (bool reuse : {true, false}) {
        Array* b = new_array();
        Cell key = str("k");
        Cell* slot = array_find(b, &key, CREATE_YES);
        array_delete(b, &key);
        StringObj* s = make_string("stored after the delete");
        *slot = Cell{};
        slot->kind = CELL_STRING;
        slot->ref = string_ref(s);
        EXPECT_EQ(s->refs, 2u);
        if (reuse) {
            Cell* again = array_find(b, &key, CREATE_YES);
            EXPECT_EQ(again, slot);
            EXPECT_EQ(again->kind, CELL_UNSET);
            EXPECT_EQ(s->refs, 1u);
        }
        free_array(b);
        EXPECT_EQ(s->refs, 1u);
        release(&key);
        string_unref(s);
    }
}

TEST_F(ArrayFixture, FreeSlotTakesLongerKey) {
    for (const char* k : {"q", "r", "s", "t"}) *at(str(k)) = num(1);
    std::string longer;
    for (int i = 0; name_bucket(longer) != name_bucket("q"); i++)
        longer = "a key far longer than the slot it reuses " + std::to_string(i);
    std::vector<std::string> before = keys();
    Cell q = str("q");
    array_delete(a, &q);
    release(&q);
    *at(str(longer.c_str())) = str("long");
    std::vector<std::string> after = keys();
    std::replace(before.begin(), before.end(), std::string("q"), longer);
    EXPECT_EQ(after, before);
    EXPECT_EQ(text(*at(str(longer.c_str()), CREATE_NONE)), "long");
    Cell l = str(longer.c_str());
    array_delete(a, &l);
    release(&l);
    at(str("q"));
    std::replace(before.begin(), before.end(), longer, std::string("q"));
    EXPECT_EQ(keys(), before);
}

TEST(Arrays, JoinSubscripts) {
    Cell stack[3] = {num(1), str("b"), num(2.5)};
    Cell* top = join_subscripts(stack + 2, 3);
    EXPECT_EQ(top, stack);
    EXPECT_EQ(text(*top), "1\034b\0342.5");
    release(top);
}

TEST(Escapes, RemoveEscapes) {
    struct { const char* in; std::string out; } cases[] = {
        {"a\\tb", "a\tb"}, {"\\n\\\"\\\\", "\n\"\\"}, {"\\101\\7", "A\a"}, {"\\x41g", "Ag"},
        {"\\xg", "\\xg"}, {"\\q", "\\q"}, {"end\\", "end\\"}, {"\\1234", "S4"},
        {"a\\0b", std::string("a\0b", 3)}, {"\\x00\\000", std::string("\0\0", 2)}, {"\\0", std::string(1, 0)},
    };
    for (auto& c : cases) {
        std::string buf = c.in;
        size_t len = remove_escapes(buf.data());
        EXPECT_EQ(std::string(buf.data(), len), c.out) << c.in;
    }
}

// Texts in messages: every control character and DEL becomes an escape,
// everything else (a backslash, bytes past ASCII) stays; several texts of
// one message stay valid together.
TEST(Escapes, ShownText) {
    struct { std::string in; std::string out; } cases[] = {
        {"plain.txt", "plain.txt"}, {"a\nb", "a\\nb"}, {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"\a\b\t\v\f", "\\a\\b\\t\\v\\f"}, {"\033[31mred", "\\033[31mred"},
        {std::string("nul\0x", 5), "nul\\000x"}, {"\x7f\x01", "\\177\\001"},
        {"back\\slash \xc3\xa9", "back\\slash \xc3\xa9"},
    };
    for (auto& c : cases) EXPECT_EQ(std::string(shown_text(c.in.data(), c.in.size())), c.out) << c.out;
    const char* plain = "no escapes";
    EXPECT_EQ(shown_text(plain), plain);  // nothing to escape: the text itself
    const char* first = shown_text("1\n");
    const char* second = shown_text("2\n");
    const char* third = shown_text("3\t");
    EXPECT_STREQ(first, "1\\n");
    EXPECT_STREQ(second, "2\\n");
    EXPECT_STREQ(third, "3\\t");
}

}  // namespace

namespace {

// Arrays far larger than their bucket table switch to an index; every
// element must stay reachable by string and by number, deletions included,
// and the walk must see each live key once.
TEST(Arrays, LargeArraysStayConsistent) {
    Array* a = new_array();
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        Cell k = num(i);
        set_number(array_find(a, &k, CREATE_YES), i);
        Cell s = str(("k" + std::to_string(i)).c_str());
        set_number(array_find(a, &s, CREATE_YES), -i);
        release(&s);
    }
    for (int i = 0; i < n; i += 2) {
        Cell k = str(std::to_string(i).c_str());  // the string form reaches the number key
        array_delete(a, &k);
        release(&k);
    }
    for (int i = 0; i < n; i++) {
        Cell k = num(i);
        Cell* v = array_find(a, &k, CREATE_NONE);
        if (i % 2) {
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(v->num, i);
        } else {
            EXPECT_EQ(v, nullptr) << i;
        }
        Cell s = str(("k" + std::to_string(i)).c_str());
        ASSERT_NE(array_find(a, &s, CREATE_NONE), nullptr) << i;
        release(&s);
    }
    // Re-creating deleted keys reuses their slots.
    for (int i = 0; i < n; i += 2) {
        Cell k = str(std::to_string(i).c_str());
        array_find(a, &k, CREATE_YES);
        release(&k);
    }
    Cell var{};
    ArrayLoopState st{};
    st.variable = &var;
    st.table = a;
    st.bucket = -1;
    int count = 0;
    while (array_next(&st)) count++;
    release(&var);
    EXPECT_EQ(count, 2 * n);
    free_array(a);
}

// The dense part (small integer keys) is a fast path: the same mixed run of
// creations, text and number lookups, deletions, splits, clearing and walks
// (some changing the array as they go, some left early) must leave the same
// elements, values and for-in order with it as without it.  The dense part
// stores its elements as bare cells in places of their own; the mixes make
// those places change hands with string keys' nodes.
TEST(Arrays, DensePartMatchesGeneralPath) {
    struct Mix {
        const char* what;
        uint64_t seed;
        int steps;
        unsigned ops;     // operations drawn from the first ops of the list below
        uint64_t range;   // keys below this, or 0: keys near the dense range's edge as it grows
    } mixes[] = {
        {"numbers, texts, deletions, splits", 12345, 40000, 10, 0},
        {"with string keys, walks, clearing", 777, 12000, 16, 0},
        {"few keys, many deletions", 4242, 12000, 16, 400},
        {"past the lookup index's threshold", 99, 12000, 16, 5000},
    };
    auto run = [](const Mix& mix, bool fast, uint64_t* most_cells) {
        bool saved = fast_paths;
        fast_paths = fast;
        Array* a = new_array();
        auto at = [a](Cell key, int create) {
            Cell* v = array_find(a, &key, create);
            release(&key);
            return v;
        };
        auto assign = [](Cell* v, double d) {
            release(v);
            set_number(v, d);
        };
        uint64_t x = mix.seed;
        auto next = [&x](uint64_t n) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            return (x >> 33) % n;
        };
        auto pick = [&](int step) {
            if (mix.range) return static_cast<int64_t>(next(mix.range));
            // Mostly keys near the dense range's edge as it grows, some far.
            return static_cast<int64_t>(next(4) ? next(static_cast<uint64_t>(step) + 20) : next(1u << 30));
        };
        std::vector<std::string> seen;
        auto shown = [](const Cell* v) { return v->kind == CELL_NUMBER ? std::to_string(v->num) : text(*v); };
        for (int step = 0; step < mix.steps; step++) {
            uint64_t op = next(mix.ops);
            int64_t k = pick(step);
            if (op < 4) {
                assign(at(num(static_cast<double>(k)), CREATE_YES), static_cast<double>(step));
            } else if (op < 6) {
                // The text form, canonical or not ("07" is no number key).
                std::string t = next(5) ? std::to_string(k) : "0" + std::to_string(k);
                assign(at(str(t.c_str()), CREATE_YES), -static_cast<double>(step));
            } else if (op < 8) {
                Cell key = num(static_cast<double>(k));
                array_delete(a, &key);
            } else if (op < 9) {
                Cell* v = at(str(std::to_string(k).c_str()), CREATE_NONE);
                seen.push_back(v ? std::to_string(v->num) : "absent");
            } else if (op < 10) {
                if (next(50) == 0) {
                    int count = static_cast<int>(next(300)) + 1;
                    std::string s;
                    for (int i = 1; i <= count; i++) s += (i > 1 ? "," : "") + std::to_string(i * 7);
                    load_split_pieces(a, split_on_char(s.data(), s.size(), ','));
                }
            } else if (op < 11) {
                // String keys: their nodes take the holes cells leave, and
                // their free nodes are taken by integer keys.
                assign(at(str(("s" + std::to_string(k)).c_str()), CREATE_YES), static_cast<double>(step));
            } else if (op < 12) {
                Cell key = str(("s" + std::to_string(k)).c_str());
                array_delete(a, &key);
                release(&key);
            } else if (op < 13) {
                // Negative and fractional keys, and a value stored through
                // an element's address after the element was deleted.
                assign(at(num(-static_cast<double>(k)), CREATE_YES), 1);
                assign(at(num(static_cast<double>(k) + 0.5), CREATE_YES), 2);
                Cell* v = at(num(static_cast<double>(k)), CREATE_YES);
                Cell key = num(static_cast<double>(k));
                array_delete(a, &key);
                set_string(v, make_string("stored after the delete"));
            } else if (op < 14) {
                // A walk that changes the array as it goes, mostly left early
                // (as by break).
                Cell var{};
                ArrayLoopState st{};
                st.variable = &var;
                st.table = a;
                st.bucket = -1;
                std::string out = "walk:";
                int handed = 0, stop = static_cast<int>(next(8) ? next(200) : 1000000);
                while (handed++ < stop && array_next(&st)) {
                    out += " " + text(var) + "=" + shown(st.value);
                    uint64_t change = next(8);
                    if (change == 0) {
                        array_delete(a, &var);
                    } else if (change == 1) {
                        assign(at(num(static_cast<double>(pick(step))), CREATE_YES), 3);
                    } else if (change == 2) {
                        assign(at(str(("w" + std::to_string(next(100))).c_str()), CREATE_YES), 4);
                    }
                }
                release(&var);
                array_loop_drop(&st);
                seen.push_back(out);
            } else if (op < 15) {
                if (next(100) == 0) array_clear(a);
            } else {
                seen.push_back("next " + std::to_string(array_next_int_key(a, static_cast<double>(k) - 0.5)) + " of " +
                               std::to_string(a->live));
            }
            if (a->dense_live > *most_cells) *most_cells = a->dense_live;
            // The whole array now and then, and at the end.
            if (step % 128 != 127 && step != mix.steps - 1) continue;
            Cell var{};
            ArrayLoopState st{};
            st.variable = &var;
            st.table = a;
            st.bucket = -1;
            std::string all = "step " + std::to_string(step) + ":";
            while (array_next(&st)) {
                Cell* v = array_find(a, &var, CREATE_NONE);
                EXPECT_EQ(v, st.value);
                all += " " + text(var) + "=" + shown(v);
            }
            release(&var);
            seen.push_back(all);
        }
        free_array(a);
        fast_paths = saved;
        return seen;
    };
    for (const Mix& mix : mixes) {
        uint64_t cells_fast = 0, cells_general = 0;
        std::vector<std::string> fast = run(mix, true, &cells_fast), general = run(mix, false, &cells_general);
        EXPECT_GT(cells_fast, 0u) << mix.what;
        EXPECT_EQ(cells_general, 0u) << mix.what;
        for (size_t i = 0; i < fast.size() && i < general.size(); i++)
            ASSERT_EQ(fast[i], general[i]) << mix.what << ", entry " << i;
        EXPECT_EQ(fast.size(), general.size()) << mix.what;
    }
}

// A dense element's address stays valid while the dense part grows (an
// assignment holds it while its right side runs), and a key the array held
// as a node before the dense part reached it stays that node.
TEST(Arrays, DenseElementsStayPut) {
    Array* a = new_array();
    Cell key = num(5);
    Cell* five = array_find(a, &key, CREATE_YES);
    set_number(five, 5);
    Cell far = str("100");  // beyond the dense part as it is
    Cell* hundred = array_find(a, &far, CREATE_YES);
    set_number(hundred, 100);
    EXPECT_EQ(a->dense_live, 1u);
    for (int i = 0; i < 100000; i++) {
        Cell k = num(i);
        Cell* v = array_find(a, &k, CREATE_YES);
        if (i != 5 && i != 100) set_number(v, -i);
    }
    EXPECT_EQ(a->live, 100000u);
    EXPECT_EQ(a->dense_live, 100000u);  // the part reached 100 and found its node
    EXPECT_EQ(array_find(a, &key, CREATE_NONE), five);
    EXPECT_EQ(five->num, 5);
    Cell hundred_num = num(100);
    EXPECT_EQ(array_find(a, &hundred_num, CREATE_NONE), hundred);
    EXPECT_EQ(array_find(a, &far, CREATE_NONE), hundred);
    EXPECT_EQ(hundred->num, 100);
    array_delete(a, &hundred_num);
    EXPECT_EQ(array_find(a, &far, CREATE_NONE), nullptr);
    EXPECT_EQ(a->live, 99999u);
    release(&far);
    free_array(a);
}

}  // namespace

namespace {

// The length of the character at s[i], by the rule written out directly:
// a sequence is valid when its lead byte and each continuation byte lie in
// the ranges of the Unicode standard's table of well-formed sequences.
size_t reference_char_length(const std::string& s, size_t i) {
    struct Form {
        unsigned lead_lo, lead_hi, second_lo, second_hi, length;
    } forms[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    for (const Form& f : forms) {
        if (at(i) < f.lead_lo || at(i) > f.lead_hi) continue;
        if (i + f.length > s.size() || at(i + 1) < f.second_lo || at(i + 1) > f.second_hi) return 1;
        for (size_t k = 2; k < f.length; k++)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 1;
        return f.length;
    }
    return 1;
}

// Counting takes a block-at-a-time path for valid text and a
// character-at-a-time one otherwise; both must agree with the rule on texts
// of valid and broken sequences that straddle the blocks' edges.
TEST(Characters, CountAndOffsetFollowTheRule) {
    const char* pieces[] = {"a", "é", "€", "𝄞", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF",
                            "\xED\xA0\x80", "\xF5", "\xFF", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF",
                            "\xEF\xBF\xBF", "" /* a NUL */, "0123456789abcdefghijklmnopq"};
    uint64_t x = 7;
    for (int round = 0; round < 3000; round++) {
        std::string s;
        size_t want = static_cast<size_t>(round % 200);
        while (s.size() < want) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            const char* piece = pieces[(x >> 33) % (sizeof pieces / sizeof *pieces)];
            s += piece[0] ? std::string(piece) : std::string(1, '\0');
            // Mostly valid text, now and then one broken piece.
            if ((x >> 40) % 8 == 0 && round % 2) s += "\xE2\x82";
        }
        std::vector<size_t> starts;
        for (size_t i = 0; i < s.size(); i += reference_char_length(s, i)) starts.push_back(i);
        ASSERT_EQ(utf8_count(s.data(), s.size()), starts.size()) << round;
        for (size_t n = 0; n <= starts.size(); n += 1 + n / 7)
            ASSERT_EQ(utf8_offset(s.data(), s.size(), n), n < starts.size() ? starts[n] : s.size()) << round;
    }
}

TEST(Characters, TablesFromTheDatabase) {
    if (std::string(unicode_version) == "none") GTEST_SKIP() << "built without the Unicode data";
    EXPECT_EQ(unicode_upper(0x00E9), 0x00C9u);  // é
    EXPECT_EQ(unicode_lower(0x03A3), 0x03C3u);  // Σ
    EXPECT_EQ(unicode_upper(0x0131), 0x0049u);  // dotless i
    EXPECT_EQ(unicode_lower(0x212A), 0x006Bu);  // Kelvin sign
    EXPECT_EQ(unicode_upper(0x00DF), 0x00DFu);  // ß has no one-to-one upper case
    EXPECT_EQ(unicode_upper(0x10D0), 0x1C90u);  // Georgian
    EXPECT_TRUE(unicode_props(0x00E9) & UC_ALPHA && unicode_props(0x00E9) & UC_LOWER);
    EXPECT_TRUE(unicode_props(0x00A0) & UC_SPACE);
    EXPECT_TRUE(unicode_props(0x0663) & UC_DECIMAL);  // Arabic-Indic three
    EXPECT_TRUE(unicode_props(0x00BF) & UC_PUNCT);    // ¿
    EXPECT_FALSE(unicode_props(0xD800) & UC_GRAPH);   // a surrogate
    EXPECT_FALSE(unicode_props(0x0378) & UC_PRINT);   // unassigned
}

}  // namespace
