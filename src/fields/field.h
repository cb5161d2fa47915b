// The record, its fields, and the variables whose assignment has effects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cell.h"
#include "base/profile.h"

namespace pelk {

struct Array;

// $0 .. $(field_table_size-1); higher fields live in zero-filled blocks that
// double in size (fields/record.cpp).
extern Cell field_table[profile::field_table_size];
extern Cell* field_blocks[profile::field_blocks];  // entry 0 is field_table
extern int field_extent;    // highest field number that has a cell
extern int32_t split_count; // fields of the current record, -1 when unsplit

// The field-like variables, kept next to the fields and assigned through
// store_field.
// From FV_FPAT on they are the newer dialect's, not installed under --posix.
enum { FV_NF, FV_RS, FV_FS, FV_CONVFMT, FV_OFMT, FV_FPAT, FV_FIELDWIDTHS, FV_IGNORECASE, FV_COUNT };
extern Cell field_vars[FV_COUNT];
inline Cell* const NF_cell = &field_vars[FV_NF];
inline Cell* const RS_cell = &field_vars[FV_RS];
inline Cell* const FS_cell = &field_vars[FV_FS];
inline Cell* const CONVFMT_cell = &field_vars[FV_CONVFMT];
inline Cell* const OFMT_cell = &field_vars[FV_OFMT];
inline Cell* const FPAT_cell = &field_vars[FV_FPAT];
inline Cell* const FIELDWIDTHS_cell = &field_vars[FV_FIELDWIDTHS];
inline Cell* const IGNORECASE_cell = &field_vars[FV_IGNORECASE];

// How records are split into fields: by FS (the record's own paths), or,
// once FPAT or FIELDWIDTHS is assigned a non-empty value, by that
// (fields/field_modes.cpp).  Assigning FS, or the other one, switches.
enum : uint8_t { FIELDS_BY_FS, FIELDS_BY_FPAT, FIELDS_BY_WIDTHS };
extern uint8_t field_mode;
// The assignment's effect on the mode; the variable holds its new value.
void fs_assigned();
void fpat_assigned();
void fieldwidths_assigned();
// The record's fields by FPAT or FIELDWIDTHS, as split_by_separator gives
// pieces.
int64_t split_by_field_mode(const StringObj* s);

// The built-in variables, in table order; FNR follows NR.  From BV_ERRNO on
// they are the newer dialect's, whose names --posix leaves to the program.
enum { BV_NR, BV_FNR, BV_ARGC, BV_FILENAME, BV_OFS, BV_ORS, BV_RLENGTH, BV_RSTART, BV_SUBSEP,
       BV_BINMODE, BV_ERRNO, BV_RT, BV_COUNT };
static_assert(BV_FNR == BV_NR + 1, "to_number2(NR_cell) converts NR and FNR together");
extern Cell builtin_vars[BV_COUNT];
inline Cell* const NR_cell = &builtin_vars[BV_NR];
inline Cell* const FNR_cell = &builtin_vars[BV_FNR];
inline Cell* const ARGC_cell = &builtin_vars[BV_ARGC];
inline Cell* const FILENAME_cell = &builtin_vars[BV_FILENAME];
inline Cell* const OFS_cell = &builtin_vars[BV_OFS];
inline Cell* const ORS_cell = &builtin_vars[BV_ORS];
inline Cell* const RLENGTH_cell = &builtin_vars[BV_RLENGTH];
inline Cell* const RSTART_cell = &builtin_vars[BV_RSTART];
inline Cell* const SUBSEP_cell = &builtin_vars[BV_SUBSEP];
inline Cell* const BINMODE_cell = &builtin_vars[BV_BINMODE];
inline Cell* const ERRNO_cell = &builtin_vars[BV_ERRNO];
inline Cell* const RT_cell = &builtin_vars[BV_RT];

// Set by the scanner when the program text names RT: reading a record then
// sets RT to the text that ended it (set_rt; empty when none did).
extern int rt_referenced;
void set_rt(const char* text, size_t len);

// ERRNO becomes the system's text for err (strerror), or empty for 0.
void set_errno_text(int err);

// FS prepared for splitting: CELL_SPACE_SPLIT, CELL_NULL_SPLIT or CELL_REGEX.
extern Cell fs_shadow;

// RS prepared for record reading.
enum : uint8_t { RS_CHAR = 1, RS_STRING = 2, RS_REGEX = 3, RS_PARAGRAPH = 4 };
struct RsShadow {
    uint8_t type;
    uint8_t ch;  // RS_CHAR
    void* sep;   // StringObj for RS_STRING, RegexMachine for RS_REGEX / RS_PARAGRAPH
};
extern RsShadow rs_shadow;

// Pieces of the last split: split_buffer[1..] then the overflow list.
extern StringObj* split_buffer[profile::split_buffer_size + 1];
struct SplitOverflow {
    SplitOverflow* link;
    StringObj* piece;
};
extern SplitOverflow* split_overflow;

// The ARGV and ENVIRON arrays' symbols are made by the driver and scanner.
void install_builtin_variables();
void init_record_variables();

void load_record(const char* text, size_t len);
void split_record();
inline void split_if_needed() {
    if (split_count < 0) split_record();
}
// $0 has changed: it is unsplit, and no split of it has begun.
void record_unsplit();
// The value of field k (k >= 1) of the unsplit record into *out, splitting
// it only as far as field k (the rest waits for the whole split, which goes
// on from there); false when the record or its separator need the whole
// split first.
bool field_before_split(int k, Cell* out);
// The text of a field where it lies: len bytes at text, inside the string
// owner (null when len is 0).
struct FieldText {
    const char* text;
    uint32_t len;
    StringObj* owner;
};
// Field k's text (k >= 1) without making its string, when the field is
// still a span of the record (the unsplit record split as far as k, as
// field_before_split does, or a field of the whole split not yet made) or
// lies past the last field (empty).  False when the caller must read the
// field's cell as usual.
bool field_text_if_span(int k, FieldText* out);
// Field k's value as a number, as to_number makes it of the field's string,
// read from its text where it lies (k >= 1; the record is split first when
// it must be).  False when the field's cell holds its value, to be read as
// usual.
bool field_number_if_span(int k, double* out);

// Fields kept as spans of the record until used: after a split by blanks or
// by one character, field k (1..span_count) is the span field_spans[k] of
// span_source until made into its cell's string.  A reader of a field
// cell calls field_ready first; a writer marks it made (field_written).
struct FieldSpan {
    uint32_t off;
    uint32_t len;  // SPAN_MADE: the cell holds the field
};
constexpr uint32_t SPAN_MADE = UINT32_MAX;
extern FieldSpan* field_spans;
extern int32_t span_count;
void make_field(int k);
inline bool is_span(int k) {
    return static_cast<unsigned>(k - 1) < static_cast<unsigned>(span_count) && field_spans[k].len != SPAN_MADE;
}
inline void field_ready(int k) {
    if (is_span(k)) make_field(k);
}
inline void field_written(int k) {
    if (k >= 1 && k <= span_count) field_spans[k].len = SPAN_MADE;
}
void store_field(Cell* target, const Cell* value);
void assign_maybe_field(Cell* target, const Cell* value);
void rebuild_record();
Cell* field_cell_at(int n);
int field_index_of(const Cell* c);
bool is_field_like(const Cell* c);
void set_rs_shadow();
int binmode_flags();
void apply_binmode(int flags);


// ---- splitting (fields/split.cpp) -----------------------------------------
// Each routine puts new pieces into split_buffer[1..] and split_overflow
// and returns their count; the caller takes the pieces over.

struct RegexMachine;
// Runs of blanks (class RC_BLANK) separate; leading and trailing blanks
// make no pieces.  text[len] must be a NUL, as after every StringObj.
int64_t split_on_blanks(const char* text, size_t len);
// Every occurrence of sep separates: k occurrences give k + 1 pieces.
int64_t split_on_char(const char* text, size_t len, char sep);
// Every non-empty match of the expression separates.
int64_t split_on_regex(const char* text, size_t len, const RegexMachine* re);
// The record's fields as spans into field_spans[1..] (grown as needed),
// for the separators whose pieces are plain spans of the text (blanks, a
// single character); -1 for any other separator.
int64_t split_into_spans(const StringObj* s, const Cell* sep);
// The separator of a split into spans: SPANS_BY_BLANKS, or a character
// (0-255); -1 for a separator whose pieces are not plain spans.
constexpr int SPANS_BY_BLANKS = 256;
int span_separator(const Cell* sep);
// Spans of the pieces of s from offset `from` on, by a span separator,
// after the `count` spans already in field_spans[1..count], until there
// are `limit` in all; returns their count.  *rest receives where the split
// goes on, or SPANS_DONE when it reached the end of the text.
constexpr size_t SPANS_DONE = SIZE_MAX;
int64_t split_spans(const StringObj* s, int sep, int64_t count, size_t from, int64_t limit, size_t* rest);
// By a prepared separator (CELL_SPACE_SPLIT, CELL_NULL_SPLIT, CELL_REGEX);
// the empty separator makes every byte a piece.
int64_t split_by_separator(StringObj* s, const Cell* sep);
// The record in paragraph mode: a newline separates fields whatever the
// separator is (the lines are split one by one; the blank rule has newline
// among its blanks already).
int64_t split_by_lines_and_separator(StringObj* s, const Cell* sep);
// First non-empty match of the expression in [text, text+len), or null;
// *match_len receives its length.  not_at_start: text is not the start of
// what is being split, so ^ cannot match at it; before: the byte before
// text, or -1 (regex_match).
const char* next_separator(const char* text, size_t len, const RegexMachine* re,
                           size_t* match_len, bool not_at_start = false, int before = -1);

// Room for span i of field_spans (grown as needed).
void span_room(int64_t i);
// Puts a piece (taken over) after the `*count` pieces of a split in
// split_buffer and split_overflow, whose last node is *tail.
void append_piece(StringObj* piece, int64_t* count, SplitOverflow** tail);

// ---- CSV (fields/csv.cpp) ---------------------------------------------------
// With --csv, records and fields follow RFC 4180: a field is unquoted (up
// to the next comma) or starts with a quote and runs to the closing quote,
// inside which commas, CR and LF are data and "" is one quote; a record
// ends at a newline outside quotes.  A quote inside an unquoted field, and
// text after a closing quote, are data; a quoted field still open at the end
// of the text runs to its end.

extern bool csv_input;
// Turns CSV input on: fs_shadow becomes CELL_CSV_SPLIT for good (FS no
// longer splits), and RS must stay the newline.
void set_csv_input();
// The reader's scan of one record, carried from one piece of its text to
// the next (offsets from the record's start).  It finds the newline outside
// quotes that ends the record and the fields before it, which split_csv_spans
// takes when the record becomes $0.
enum : uint8_t {
    CSV_PLAIN,      // outside quotes
    CSV_QUOTED,     // inside a quoted field
    CSV_QUOTE_END,  // the last byte scanned is a quote inside one
    CSV_CLOSED,     // past the closing quote of the current field
};
struct CsvScan {
    size_t scanned;    // bytes looked at
    size_t start;      // the current field's first byte
    size_t closed_at;  // its closing quote (CSV_CLOSED)
    size_t skip;       // the second quote of a "" pair, already taken
    uint8_t state;
    bool build;        // the current field has "" inside its quotes
};
// Starts the scan of a record; the fields of the last one are dropped.
void csv_scan_begin(CsvScan* scan);
// The newline that ends the record at rec, looked for up to end from where
// the scan stopped; null when the text up to end holds none.
char* csv_scan(const char* rec, const char* end, CsvScan* scan);
// The record is rec[0, len), its line end cut: takes its last field and
// keeps the fields for $0.  True when a quoted field is still open at the
// end (an input that ends inside quotes).
bool csv_scan_done(const char* rec, size_t len, CsvScan* scan);
// $0 is loaded from text (the fields kept serve when it is the record the
// scan found), or changed otherwise (they no longer serve).
void csv_record_loaded(const char* text, size_t len);
void csv_record_changed();
// The fields of s by CSV rules: as spans of s in field_spans[1..] where a
// field's value lies in s as it is, else made into the field's cell (its
// span marked SPAN_MADE).  Returns the count.
int64_t split_csv_spans(const StringObj* s);
// The same as new pieces, as the other split routines make them.
int64_t split_csv(const char* text, size_t len);

// The split built-in: split(s, A [, sep]) on the stack convention of the
// execution loop.
Cell* bi_split(Cell* top);

// After a split of count pieces: the array holds exactly keys 1..count,
// taken from split_buffer and split_overflow (which it empties).
void load_split_pieces(Array* a, int64_t count);

// Joins the n cells ending at top with SUBSEP; returns the new top.
Cell* join_subscripts(Cell* top, int n);

// Set by the scanner when the program text names NR or FNR: the record loop
// then counts records and the run-time trailer shows FNR and NR.
extern int nr_referenced;
// The run-time trailer of diagnostics (the driver installs it): "\tFILENAME=\"...\"" [" FNR=%g NR=%g"] "\n".
void write_input_position(bool counts);

}  // namespace pelk
