// Splitting, the record and its fields, and record reading from input
// buffers (separators across buffer loads, buffer growth).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/profile.h"
#include "fields/field.h"
#include "io/io.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

using Strings = std::vector<std::string>;

constexpr size_t block = profile::input_block_size;

// Start-up state, made once for the whole test binary, and run-time blank
// classes while a test runs (restored afterwards for the other suites).
class FieldsTest : public ::testing::Test {
protected:
    uint8_t saved_classes[256];

    void SetUp() override {
        if (!ofmt_string) {
            install_builtin_variables();
            init_record_variables();
        }
        std::memcpy(saved_classes, runtime_class, sizeof saved_classes);
        set_runtime_classes(false);
        in_execution = 1;
        set_var(FS_cell, " ");
        set_var(RS_cell, "\n");
        set_var(OFS_cell, " ");
    }
    void TearDown() override {
        set_var(FS_cell, " ");
        set_var(RS_cell, "\n");
        in_execution = 0;
        std::memcpy(runtime_class, saved_classes, sizeof saved_classes);
    }

    static void set_var(Cell* var, const std::string& value) {
        Cell v{};
        set_string(&v, make_string(value.data(), value.size()));
        if (is_field_like(var)) {
            store_field(var, &v);
        } else {
            release(var);
            cell_copy(var, &v);
        }
        release(&v);
    }
    static void set_num(Cell* var, double d) {
        Cell v{};
        set_number(&v, d);
        store_field(var, &v);
    }
};

std::string text_of(const Cell* c) {
    Cell t;
    cell_copy(&t, c);
    to_string(&t);
    std::string s(cell_string(&t)->text, cell_string(&t)->len);
    release(&t);
    return s;
}

// Takes the pieces of the last split over, in order.
Strings take_pieces(int64_t count) {
    Strings out;
    SplitOverflow* node = split_overflow;
    for (int64_t i = 1; i <= count; i++) {
        StringObj* s;
        if (i <= profile::split_buffer_size) {
            s = split_buffer[i];
        } else {
            s = node->piece;
            SplitOverflow* next = node->link;
            free_obj(node);
            node = next;
        }
        out.emplace_back(s->text, s->len);
        string_unref(s);
    }
    split_overflow = nullptr;
    return out;
}

Strings split_text(const std::string& text, const Cell& sep) {
    StringObj* s = make_string(text.data(), text.size());
    Strings pieces = take_pieces(split_by_separator(s, &sep));
    string_unref(s);
    return pieces;
}

Cell separator(const std::string& text) {
    Cell c{};
    set_string(&c, make_string(text.data(), text.size()));
    to_separator(&c);
    return c;
}

// NF as the program reads it: the record is split first.
std::string nf() {
    split_if_needed();
    return text_of(NF_cell);
}

// The fields 1..NF of the current record, read as the program reads them.
Strings fields() {
    split_if_needed();
    Strings out;
    for (int i = 1; i <= split_count; i++) {
        field_ready(i);
        out.push_back(text_of(field_cell_at(i)));
    }
    return out;
}

// ---- splitting ------------------------------------------------------------

TEST_F(FieldsTest, SplitBySeparatorKinds) {
    struct Case {
        const char* sep;
        std::string text;
        Strings pieces;
    };
    const Case cases[] = {
        // Runs of blanks separate once; leading and trailing blanks make nothing.
        {" ", "   a\tb\n", {"a", "b"}},
        {" ", "one", {"one"}},
        {" ", " \t\n ", {}},
        {" ", "", {}},
        // A carriage return is no blank at run time.
        {" ", "a b\r", {"a", "b\r"}},
        // NUL is an ordinary character.
        {" ", std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
        // A single character: k separators give k + 1 pieces.
        {":", "a:b:", {"a", "b", ""}},
        {":", ":a", {"", "a"}},
        {":", "::", {"", "", ""}},
        {"\t", "a\t\tb c", {"a", "", "b c"}},
        // A single regex metacharacter is taken literally.
        {"|", "a|b.c", {"a", "b.c"}},
        {".", "a|b.c", {"a|b", "c"}},
        // The empty separator: every byte is a piece, blanks, newlines and NUL too.
        {"", "a b", {"a", " ", "b"}},
        {"", std::string("\n\0x", 3), {"\n", std::string("\0", 1), "x"}},
        // Regular expressions: every non-empty match separates.
        {":+", "a:::b:c", {"a", "b", "c"}},
        {"[,;]", ",a;b", {"", "a", "b"}},
        {"ab", "xabyabz", {"x", "y", "z"}},
        // An empty match never separates.
        {"x*", "abc", {"abc"}},
        {"b*", "abbbc", {"a", "c"}},
    };
    for (const Case& c : cases) {
        Cell sep = separator(c.sep);
        EXPECT_EQ(split_text(c.text, sep), c.pieces) << "sep \"" << c.sep << "\" text \"" << c.text << '"';
    }
}

// In paragraph mode a newline separates the fields of the record whatever FS
// is; the separator splits each line.
TEST_F(FieldsTest, ParagraphModeSplitsAtNewlinesWhateverTheSeparator) {
    struct Case {
        const char* fs;
        std::string record;
        Strings fields;
    };
    const Case cases[] = {
        {":", "a:b\nc\nd:", {"a", "b", "c", "d", ""}},
        {",", "x\n\ny", {"x", "", "y"}},
        {"[0-9]+", "a1b\n22c3", {"a", "b", "", "c", ""}},
        // A separator that holds a newline never spans two lines.
        {"\n", "p\nq", {"p", "q"}},
        {":\n", "p:\nq", {"p:", "q"}},
        {"", "ab\nc", {"a", "b", "c"}},
        {" ", "a b\n c\n", {"a", "b", "c"}},
        {"\t", "a\tb\tc", {"a", "b", "c"}},
    };
    set_var(RS_cell, "");
    for (const Case& c : cases) {
        set_var(FS_cell, c.fs);
        load_record(c.record.data(), c.record.size());
        EXPECT_EQ(fields(), c.fields) << "FS \"" << c.fs << "\" record \"" << c.record << '"';
    }
    // Out of paragraph mode the newline is an ordinary character again.
    set_var(RS_cell, "\n");
    set_var(FS_cell, ":");
    load_record("a:b\nc", 5);
    EXPECT_EQ(fields(), (Strings{"a", "b\nc"}));
}

TEST_F(FieldsTest, StrictSpaceKeepsNewlineInsidePieces) {
    strict_space = 1;
    set_runtime_classes(false);
    EXPECT_EQ(split_text("a b\nc", separator(" ")), (Strings{"a", "b\nc"}));
    strict_space = 0;
}

TEST_F(FieldsTest, LongSplitsContinueInTheOverflowList) {
    const int n = profile::split_buffer_size * 2 + 7;
    std::string blanks, colons;
    Strings expected;
    for (int i = 1; i <= n; i++) {
        expected.push_back(std::to_string(i));
        blanks += "  " + expected.back();
        colons += (i > 1 ? ":" : "") + expected.back();
    }
    EXPECT_EQ(split_text(blanks, separator(" ")), expected);
    EXPECT_EQ(split_text(colons, separator(":")), expected);
    EXPECT_EQ(split_text(colons, separator(":+")), expected);
}

// ---- the record and its fields -------------------------------------------

TEST_F(FieldsTest, AssigningAFieldBeyondNFExtendsTheRecord) {
    load_record("a b c", 5);
    EXPECT_EQ(nf(), "3");
    set_num(field_cell_at(5), 7);
    EXPECT_EQ(nf(), "5");
    EXPECT_EQ(text_of(&field_table[0]), "a b c  7");
    EXPECT_EQ(fields(), (Strings{"a", "b", "c", "", "7"}));
}

TEST_F(FieldsTest, AssigningNFCutsAndWidensTheRecord) {
    load_record("a b c", 5);
    set_num(NF_cell, 2);
    EXPECT_EQ(text_of(&field_table[0]), "a b");
    EXPECT_EQ(fields(), (Strings{"a", "b"}));  // $3 still holds c, unseen
    set_var(OFS_cell, "-");
    set_num(NF_cell, 5);
    EXPECT_EQ(text_of(&field_table[0]), "a-b---");
    // NF keeps the value as assigned.
    set_num(NF_cell, 3.7);
    EXPECT_EQ(nf(), "3.7");
    EXPECT_EQ(split_count, 3);
}

// Fields stay spans of the record until read; reading some, assigning
// others, changing NF or $0 or FS in between must leave every field and $0
// as the general path (every field made at the split) leaves them.
TEST_F(FieldsTest, FieldsModifiedAfterPartialUse) {
    auto run = [this](bool fast) {
        fast_paths = fast;
        Strings seen;
        auto look = [&seen](int k) {
            split_if_needed();
            Cell* c = field_cell_at(k);
            if (k > split_count) {
                seen.push_back("-");
                return;
            }
            field_ready(k);
            seen.push_back(text_of(c));
        };
        auto snapshot = [&seen] {
            Strings f = fields();
            seen.insert(seen.end(), f.begin(), f.end());
            seen.push_back("$0=" + text_of(&field_table[0]) + " NF=" + nf());
        };
        set_var(FS_cell, " ");
        load_record(" a  b c d ", 10);
        look(2);
        set_var(field_cell_at(3), "C");  // a field assigned before the others are read
        snapshot();
        load_record("p q r s", 7);
        look(4);
        set_num(NF_cell, 2);  // cut, then widened again: the old spans must not come back
        set_num(NF_cell, 4);
        snapshot();
        load_record("1 2 3", 5);
        set_var(field_cell_at(5), "five");  // past the end
        snapshot();
        load_record("x,y,,z", 6);
        set_var(FS_cell, ",");  // the record keeps the separator it was read with
        look(1);
        set_var(&field_table[0], "k,l,,m");  // a new $0 is split by the new FS
        look(3);
        look(4);
        set_var(field_cell_at(1), "K");
        snapshot();
        set_var(FS_cell, ":+");  // a regular expression: every field made at the split
        load_record("u::v:w", 6);
        look(2);
        snapshot();
        set_var(FS_cell, " ");
        fast_paths = true;
        return seen;
    };
    Strings fast = run(true);
    Strings general = run(false);
    EXPECT_EQ(fast, general);
    EXPECT_NE(std::find(fast.begin(), fast.end(), "$0=p q   NF=4"), fast.end());
}

// The blank rule looks at eight bytes at a step: pieces and blanks on
// every side of a word's edge, NUL and other control bytes inside pieces,
// bytes with the high bit set, every length up to a few words; as spans
// (record fields) and as strings (split) alike.
TEST_F(FieldsTest, BlankScanAtEveryOffset) {
    const char alphabet[] = {'a', ' ', '\t', '\n', '\0', '\x01', '\x7f', '\xa0', '\xff', '!', ' ', 'b'};
    uint64_t seed = 7;
    for (int round = 0; round < 3000; round++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        size_t len = (seed >> 33) % 41;
        std::string text;
        for (size_t i = 0; i < len; i++) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            text += alphabet[(seed >> 33) % sizeof alphabet];
        }
        Strings want;  // the rule, byte by byte
        std::string piece;
        for (char c : text) {
            if (is_blank(static_cast<unsigned char>(c))) {
                if (!piece.empty()) want.push_back(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        if (!piece.empty()) want.push_back(piece);
        StringObj* s = make_string(text.data(), text.size());
        Strings pieces = take_pieces(split_on_blanks(s->text, s->len));
        EXPECT_EQ(pieces, want) << "round " << round;
        Cell blank{};
        blank.kind = CELL_SPACE_SPLIT;
        int64_t n = split_into_spans(s, &blank);
        Strings spans;
        for (int64_t i = 1; i <= n; i++) spans.emplace_back(s->text + field_spans[i].off, field_spans[i].len);
        EXPECT_EQ(spans, want) << "round " << round;
        string_unref(s);
    }
    load_record("", 0);  // the spans above were no record's
}

// A split into spans stopped after any number of fields and then taken on
// from where it stopped gives the fields of the whole split, by blanks and
// by one character (where a separator at the very end still makes an
// empty last field).
TEST_F(FieldsTest, SplitStopsAndGoesOnAtEveryField) {
    const char alphabet[] = {'a', ' ', '\t', ':', '\0', 'b', ' ', ':'};
    std::mt19937 rng(31);
    for (int sep : {SPANS_BY_BLANKS, int(':')}) {
        for (int round = 0; round < 1500; round++) {
            std::string text;
            for (size_t i = 0, len = rng() % 24; i < len; i++) text += alphabet[rng() % sizeof alphabet];
            StringObj* s = make_string(text.data(), text.size());
            auto spans = [&](int64_t n) {
                Strings out;
                for (int64_t i = 1; i <= n; i++) out.emplace_back(s->text + field_spans[i].off, field_spans[i].len);
                return out;
            };
            size_t rest;
            int64_t n = split_spans(s, sep, 0, 0, INT64_MAX, &rest);
            ASSERT_EQ(rest, SPANS_DONE);
            Strings want = spans(n);
            for (int64_t limit = 1; limit <= n + 1; limit++) {
                SCOPED_TRACE("\"" + text + "\" sep " + std::to_string(sep) + " limit " + std::to_string(limit));
                int64_t got = split_spans(s, sep, 0, 0, limit, &rest);
                ASSERT_EQ(got, std::min(limit, n));
                ASSERT_EQ(spans(got), Strings(want.begin(), want.begin() + got));
                if (got < n || limit == n + 1) {
                    ASSERT_EQ(rest == SPANS_DONE, got == n);
                }
                if (rest != SPANS_DONE) got = split_spans(s, sep, got, rest, INT64_MAX, &rest);
                ASSERT_EQ(rest, SPANS_DONE);
                ASSERT_EQ(spans(got), want);
            }
            string_unref(s);
        }
    }
    load_record("", 0);  // the spans above were no record's
}

TEST_F(FieldsTest, OneFieldRecordTakesTheKindOfItsField) {
    load_record("x", 1);
    set_num(&field_table[1], 5);
    EXPECT_EQ(field_table[0].kind, CELL_NUMBER);
    EXPECT_EQ(field_table[0].num, 5);
}

TEST_F(FieldsTest, RecordIsSplitWithTheSeparatorInForceWhenItArrived) {
    load_record("a:b c:d", 7);
    // FS assigned before the record was split: the old FS still divides it.
    set_var(FS_cell, ":");
    EXPECT_EQ(fields(), (Strings{"a:b", "c:d"}));
    // A new $0 is split lazily with the new FS.
    set_var(&field_table[0], "a:b c:d");
    EXPECT_EQ(split_count, -1);
    EXPECT_EQ(fields(), (Strings{"a", "b c", "d"}));
    set_var(FS_cell, "");
    load_record("a b", 3);
    EXPECT_EQ(fields(), (Strings{"a", " ", "b"}));
}

TEST_F(FieldsTest, FieldsAboveTheFixedTableLiveInBlocks) {
    const int n = profile::field_table_size * 3 + 5;
    std::string rec;
    for (int i = 1; i <= n; i++) rec += std::to_string(i) + " ";
    load_record(rec.data(), rec.size());
    Strings f = fields();
    ASSERT_EQ(f.size(), static_cast<size_t>(n));
    for (int i = 1; i <= n; i++) ASSERT_EQ(f[i - 1], std::to_string(i));
    Cell* last = field_cell_at(n);
    EXPECT_EQ(field_index_of(last), n);
    EXPECT_TRUE(is_field_like(last));
    Cell plain{};
    EXPECT_FALSE(is_field_like(&plain));
}

TEST_F(FieldsTest, FieldLimitsStopTheRun) {
    load_record("a", 1);
    EXPECT_EXIT(set_num(NF_cell, -1), ::testing::ExitedWithCode(1), "negative value assigned to NF");
    EXPECT_EXIT(set_num(NF_cell, profile::max_field + 1.0), ::testing::ExitedWithCode(1),
                "program limit exceeded: maximum number of fields size=");
    EXPECT_EXIT(set_num(NF_cell, 3e9), ::testing::ExitedWithCode(1), "maximum number of fields");
    if (!profile::large) {  // the large profile's record has as many fields as memory allows
        std::string many;
        for (int i = 0; i <= profile::max_field; i++) many += "x ";
        EXPECT_EXIT((load_record(many.data(), many.size()), split_record()), ::testing::ExitedWithCode(1),
                    "maximum number of fields");
    }
}

TEST_F(FieldsTest, FormatVariables) {
    set_num(OFMT_cell, 5);
    EXPECT_EQ(text_of(OFMT_cell), "5");
    EXPECT_EQ(std::string(ofmt_string->text), "%.6g");
    set_var(OFMT_cell, "%.2f");
    EXPECT_EQ(std::string(ofmt_string->text), "%.2f");
    set_var(OFMT_cell, "%.6g");
    EXPECT_EXIT(set_var(CONVFMT_cell, "%300f"), ::testing::ExitedWithCode(1), "CONVFMT assigned unusable value");
    EXPECT_EXIT(set_var(CONVFMT_cell, "%s"), ::testing::ExitedWithCode(1), "CONVFMT assigned unusable value");
}

TEST_F(FieldsTest, RecordSeparatorForms) {
    struct Case {
        const char* rs;
        uint8_t type;
    };
    const Case cases[] = {
        {"\n", RS_CHAR}, {"|", RS_CHAR},     {".", RS_CHAR},    {" ", RS_CHAR},
        {"\r\n", RS_STRING}, {"abc", RS_STRING}, {"a+", RS_REGEX}, {"[xy]", RS_REGEX},
        {"", RS_PARAGRAPH},
    };
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        EXPECT_EQ(rs_shadow.type, c.type) << "RS \"" << c.rs << '"';
    }
    // Paragraph mode makes newline a blank even under strict_space.
    strict_space = 1;
    set_var(RS_cell, "");
    EXPECT_EQ(runtime_class['\n'], RC_BLANK);
    set_var(RS_cell, "\n");
    EXPECT_EQ(runtime_class['\n'], RC_OTHER);
    strict_space = 0;
}

TEST_F(FieldsTest, BinaryModeSetsTheSeparators) {
    apply_binmode(3);
    EXPECT_EQ(text_of(RS_cell), "\r\n");
    EXPECT_EQ(text_of(ORS_cell), "\r\n");
    EXPECT_EQ(binmode_flags(), 3);
    apply_binmode(0);
    EXPECT_EQ(text_of(RS_cell), "\n");
    EXPECT_EQ(text_of(ORS_cell), "\n");
}

// ---- record reading -------------------------------------------------------

std::string scratch_file(const std::string& content) {
    char name[] = "/tmp/pelk-fields-test.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        std::abort();
    close(fd);
    return name;
}

Strings read_all(const std::string& content) {
    std::string name = scratch_file(content);
    InputBuffer* in = open_input_file(name.c_str(), false);
    Strings out;
    size_t len;
    while (const char* r = read_record(in, &len)) {
        EXPECT_EQ(r[len], 0);  // every record ends with a zero byte
        out.emplace_back(r, len);
    }
    close_input(in);
    unlink(name.c_str());
    return out;
}

TEST_F(FieldsTest, RecordsBySeparatorKind) {
    const std::string nul("a\0b\n", 4);
    struct Case {
        const char* rs;
        std::string input;
        Strings records;
    };
    const Case cases[] = {
        {"\n", "a\nb\n", {"a", "b"}},
        {"\n", "a\nb", {"a", "b"}},  // the last record needs no separator
        {"\n", "", {}},
        {"\n", "\n\n", {"", ""}},
        {"\n", nul + nul, {std::string("a\0b", 3), std::string("a\0b", 3)}},
        {";", "x;y;", {"x", "y"}},
        {"\r\n", "a\r\nb\rc\r\n", {"a", "b\rc"}},
        {";+", "a;;;b;c", {"a", "b", "c"}},
        {"", "\n\n\npara 1\nline 2\n\n\n\npara 2\n", {"para 1\nline 2", "para 2"}},
        {"", "one\n", {"one"}},
        {"", "\n\n", {}},
    };
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        EXPECT_EQ(read_all(c.input), c.records) << "RS \"" << c.rs << '"';
    }
}

TEST_F(FieldsTest, SeparatorsAcrossBufferLoads) {
    // Each first record is sized so that its separator starts on the last
    // byte of the first buffer load.
    struct Case {
        const char* rs;
        std::string sep;
    };
    const Case cases[] = {{"\r\n", "\r\n"}, {"abc", "abc"}, {";+", ";;;;"}, {"", "\n\n\n"}};
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        std::string first(block - 1, 'x');
        std::string input = first + c.sep + "second" + c.sep + "third";
        EXPECT_EQ(read_all(input), (Strings{first, "second", "third"})) << "RS \"" << c.rs << '"';
    }
    // Many records over many loads, none lost or cut.
    set_var(RS_cell, "\r\n");
    Strings expected;
    std::string input;
    for (int i = 0; i < 5000; i++) {
        expected.push_back("record " + std::to_string(i));
        input += expected.back() + "\r\n";
    }
    EXPECT_EQ(read_all(input), expected);
}

// Records read from a stream.  With packets, its reads end exactly where the
// test says: a sequenced-packet socket hands out one message per read (each
// message smaller than the buffer, since a read drops what does not fit);
// otherwise a pipe, whose reads end wherever the writer has got to.
Strings read_stream(const Strings& messages, bool packets = true) {
    int sv[2];
    if (packets ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 : pipe2(sv, O_CLOEXEC) != 0)
        std::abort();
    // The writer runs beside the reader: more than the socket holds may be sent.
    std::thread writer([&] {
        for (const std::string& m : messages)
            if (write(sv[1], m.data(), m.size()) != static_cast<ssize_t>(m.size())) std::abort();
        close(sv[1]);
    });
    InputBuffer* in = open_input_fd(sv[0], false);
    Strings out;
    size_t len;
    while (const char* r = read_record(in, &len)) out.emplace_back(r, len);
    close_input(in);
    writer.join();
    return out;
}

TEST_F(FieldsTest, SeparatorsSplitAcrossStreamReads) {
    struct Case {
        const char* rs;
        Strings messages;
        Strings records;
    };
    const Case cases[] = {
        {"\n", {"a", "b\nc", "\n", "d"}, {"ab", "c", "d"}},
        {"\r\n", {"a\r", "\nb\r", "\r\n", "\r"}, {"a", "b\r", "\r"}},
        {"abc", {"xa", "b", "cya", "bc"}, {"x", "y"}},
        {";+", {"a;", ";b;", ";", ";c"}, {"a", "b", "c"}},
        {"", {"\n\np1\n", "\n", "\n\np2\nl2\n\n", "\n\n"}, {"p1", "p2\nl2"}},
    };
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        EXPECT_EQ(read_stream(c.messages), c.records) << "RS \"" << c.rs << '"';
    }
    // A record far larger than the buffer, arriving in small pieces.
    set_var(RS_cell, "\n");
    Strings pieces(2000, std::string(1000, 'q'));
    pieces.push_back("\nlast");
    Strings got = read_stream(pieces, false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 2000000u);
    EXPECT_EQ(got[0].find_first_not_of('q'), std::string::npos);
    EXPECT_EQ(got[1], "last");
}

// The records of a text by a regular-expression RS, as one split of the
// whole text finds them: each separator is the first non-empty
// leftmost-longest match from the start of its record; a text that ends
// with a separator has no empty last record.
Strings split_whole_text(const std::string& text, const std::string& rs) {
    StringObj* source = make_string(rs.data(), rs.size());
    const RegexMachine* re = compile_cached_regex(source);
    string_unref(source);
    Strings out;
    size_t pos = 0;
    for (;;) {
        size_t len;
        const char* m = next_separator(text.data() + pos, text.size() - pos, re, &len, pos != 0);
        if (!m) break;
        size_t at = static_cast<size_t>(m - text.data());
        out.push_back(text.substr(pos, at - pos));
        pos = at + len;
    }
    if (pos < text.size()) out.push_back(text.substr(pos));
    return out;
}

// Whatever the size of the reader's loads, and whether the text comes from
// a file or a pipe, a regular-expression RS gives the records that the
// whole text gives: a match is taken only once no more input could make it
// longer (.*x up to the last x of the input) or let one start earlier
// (x[ab]*y while a shorter match lies after its x), and $ holds only at the
// end of the input.
TEST_F(FieldsTest, RegexSeparatorsAsOnTheWholeText) {
    struct Case {
        const char* rs;
        const char* alphabet;  // the text is drawn from these bytes
    };
    const Case cases[] = {
        {".*\377", "a\377"},     {"x[ab]*y|b", "abxy;"},  {"\n+", "ab\n"},    {"[;,]", "a;,"},
        {"\n[ \t]*\n", "a \t\n"}, {"<[^>]*>", "a<>"},       {"(\r?\n)+", "a\r\n"}, {"a$|;", "ab;"},
        {"^x|;", "xa;"},           {"a*b*", "abc"},         {"ab(cd)*|b", "abcd"},
    };
    std::mt19937 rng(17);
    const size_t blocks[] = {16, 61, 1000, profile::input_block_size};
    size_t saved_block = input_block_bytes;
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        size_t n_alpha = std::strlen(c.alphabet);
        for (size_t length : {0, 1, 37, 5000, 20000}) {
            std::string text;
            for (size_t i = 0; i < length; ++i) {
                // Runs of the first byte, so that records are long enough
                // to cross loads.
                unsigned r = unsigned(rng() % 64);
                text += c.alphabet[r < 48 ? 0 : r % n_alpha];
            }
            Strings want = split_whole_text(text, c.rs);
            for (size_t block_size : blocks) {
                input_block_bytes = block_size;
                SCOPED_TRACE(std::string("RS \"") + c.rs + "\", " + std::to_string(length) + " bytes, blocks of " +
                             std::to_string(block_size));
                EXPECT_EQ(read_all(text), want) << "from a file";
                // From a pipe, in pieces of random sizes.
                Strings pieces;
                for (size_t at = 0; at < text.size();) {
                    size_t k = std::min(text.size() - at, size_t(1 + rng() % 300));
                    pieces.push_back(text.substr(at, k));
                    at += k;
                }
                EXPECT_EQ(read_stream(pieces, false), want) << "from a pipe";
            }
            input_block_bytes = saved_block;
        }
    }
    // The case that was found: records that hang on the buffer's size.
    set_var(RS_cell, ".*\377");
    std::string text;
    for (int i = 0; i < 4; ++i) text += std::string(3000, 'a') + "\377";
    EXPECT_EQ(read_all(text + "tail"), (Strings{"", "tail"}));
    input_block_bytes = saved_block;
}

TEST_F(FieldsTest, LongRecordsGrowTheBuffer) {
    // Records over many doublings of the buffer, with each kind of RS, and
    // the separator of the long record straddling a growth.
    struct Case {
        const char* rs;
        std::string sep;
    };
    const Case cases[] = {{"\n", "\n"}, {"\r\n", "\r\n"}, {";+", ";;;"}, {"", "\n\n\n"}};
    for (const Case& c : cases) {
        set_var(RS_cell, c.rs);
        std::string big(block * 3 + 100, 'y');
        EXPECT_EQ(read_all("a" + c.sep + big + c.sep + "b"), (Strings{"a", big, "b"})) << c.rs;
        std::string huge(block * 64 - 1, 'z');  // its separator starts on the last byte of the buffer
        EXPECT_EQ(read_all(huge + c.sep + "q" + c.sep), (Strings{huge, "q"})) << c.rs;
        EXPECT_EQ(read_all(huge), (Strings{huge})) << c.rs;
    }
}

TEST_F(FieldsTest, UnreadableInputs) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input_file("/nonexistent/pelk", false), nullptr);
    EXPECT_EQ(open_input_file("/tmp", false), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "pelk: cannot open /nonexistent/pelk (No such file or directory)\n"
              "pelk: cannot open /tmp (Is a directory)\n");
}

}  // namespace
