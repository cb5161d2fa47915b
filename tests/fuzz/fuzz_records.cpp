// Fuzz target: arbitrary input read by arbitrary RS and split by arbitrary
// FS, checked against a model of both that works on the whole text at once.
//
// Input: a byte whose low five bits give a repeat count (1 to 32), RS, a
// NUL, FS, a NUL, then the data; the text read is the data repeated that many
// times (at most 50000 bytes, under the longest record the large profile
// takes), so records cross the reader's block loads and its buffer growth.
// Bits 5 and 6 of the first byte choose the reader's block size (the
// profile's, or 16, 61 or 1024 bytes), so that separators, and regular
// expressions whose matches could still grow, meet the end of a load in
// either profile; bit 7 reads the text through a pipe (a stream, whose
// reads end wherever the writer left off) instead of a file.  Every kind of
// RS: one character, a string, a regular expression (anchors included) and
// paragraph mode (empty RS).  An RS of "--csv" reads and splits the text by
// CSV rules instead (FS then splits nothing), checked against a parser of
// the whole text that takes it one byte at a time.  An input of ASCII alone
// with an even repeat count runs in character mode, which must change
// nothing for it.
//
// The model: a separator search starts at the start of the record (or
// field) it ends, so ^ matches there; an empty match never separates, and
// the search after it starts one character further on (where ^ matches
// again); $ matches only at the end of the whole text.  Records: a text that ends with a
// separator has no empty last record.  Fields: k separators give k + 1
// fields, and an empty record has none; the empty FS makes every byte a
// field; in paragraph mode a newline separates fields whatever FS is (each
// line of the record is split on its own).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "finding.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/profile.h"
#include "fields/field.h"
#include "io/io.h"
#include "regex/machine.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

constexpr size_t MAX_TEXT = 50000;

[[noreturn]] void broken(const char* what, size_t index) {
    fuzz_finding::report("invariant broken: %s (at %zu)\n", what, index);
}

void assign(Cell* var, std::string_view text) {
    Cell c{};
    set_string(&c, make_string(text.data(), text.size()));
    store_field(var, &c);
    release(&c);
}

RegexMachine* compile(std::string_view s) { return regex_compile(s.data(), s.size()); }

// The first non-empty match of re in text from start: its offset from start
// and length; false when there is none.  ^ matches only where the search
// begins at the start of the whole text; the word assertions see the
// character before each attempt, in the text.
bool next_separator(const RegexMachine* re, std::string_view text, size_t start, size_t* at, size_t* len,
                    bool not_at_start) {
    size_t from = start;
    while (from <= text.size()) {
        size_t n = 0;
        const char* here = text.data() + from;
        const char* m = regex_match(re, here, text.size() - from, &n, not_at_start || from != start,
                                    regex_char_before(text.data(), here));
        if (!m) return false;
        size_t pos = static_cast<size_t>(m - text.data());
        if (n > 0) {
            *at = pos - start;
            *len = n;
            return true;
        }
        if (pos >= text.size()) return false;
        from = pos + 1;
    }
    return false;
}

// Pieces of text by the separator re (or the character c when re is null).
std::vector<std::string_view> model_split(std::string_view text, const RegexMachine* re, int c,
                                          bool drop_empty_last) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        std::string_view rest = text.substr(pos);
        size_t at, len;
        bool found;
        if (re) {
            found = next_separator(re, text, pos, &at, &len, pos != 0);
        } else {
            const void* p = std::memchr(rest.data(), c, rest.size());
            found = p != nullptr;
            at = found ? static_cast<size_t>(static_cast<const char*>(p) - rest.data()) : 0;
            len = 1;
        }
        if (!found) {
            if (!(drop_empty_last && rest.empty())) out.push_back(rest);
            return out;
        }
        out.push_back(rest.substr(0, at));
        pos += at + len;
    }
}


// The fields of a record by one of the non-blank separators.
std::vector<std::string_view> model_fields(std::string_view record, std::string_view fs) {
    std::vector<std::string_view> want;
    if (fs.empty()) {
        for (size_t i = 0; i < record.size(); i++) want.push_back(record.substr(i, 1));
    } else if (fs.size() == 1 && !std::strchr("^$.*+?|[]()", fs[0])) {
        if (fs[0] == '\\') {
            // A lone backslash is a regular expression of its own.
            RegexMachine* re = compile(fs);
            want = model_split(record, re, 0, false);
            machine_release(re);
        } else {
            want = model_split(record, nullptr, static_cast<unsigned char>(fs[0]), false);
        }
    } else {
        // A single special character separates literally, as "\\c".
        std::string pattern = fs.size() == 1 ? std::string("\\") + fs[0] : std::string(fs);
        RegexMachine* re = compile(pattern);
        want = model_split(record, re, 0, false);
        machine_release(re);
    }
    return want;
}

void check_fields(std::string_view record, std::string_view fs, bool paragraph) {
    load_record(record.data(), record.size());
    split_record();
    std::vector<std::string_view> fields;
    for (int i = 1; i <= split_count; i++) {
        field_ready(i);  // a field may still be a span of the record
        const StringObj* s = cell_string(field_cell_at(i));
        fields.emplace_back(s->text, s->len);
    }
    if (record.empty()) {
        if (!fields.empty()) broken("fields of an empty record", 0);
        return;
    }
    if (fs == " ") {
        std::string joined, squeezed;
        for (size_t i = 0; i < fields.size(); i++) {
            if (fields[i].empty()) broken("empty field between blanks", i);
            for (unsigned char c : fields[i])
                if (is_blank(c)) broken("blank inside a field", i);
            joined += fields[i];
        }
        for (unsigned char c : record)
            if (!is_blank(c)) squeezed += static_cast<char>(c);
        if (joined != squeezed) broken("blank split lost text", 0);
        return;
    }
    std::vector<std::string_view> want;
    if (!paragraph) {
        want = model_fields(record, fs);
    } else {
        for (std::string_view line : model_split(record, nullptr, '\n', false)) {
            if (fs.empty() && line.empty()) continue;  // bytes: the newline itself is no field
            std::vector<std::string_view> part = model_fields(line, fs);
            if (part.empty()) part.push_back(line);  // an empty line is one empty field
            want.insert(want.end(), part.begin(), part.end());
        }
    }
    if (want.size() != fields.size()) {
        std::fprintf(stderr, "model %zu fields, split %zu\n", want.size(), fields.size());
        broken("number of fields", want.size());
    }
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] != fields[i]) broken("field differs from the model", i);
}

void check_paragraphs(std::string_view text, const std::vector<std::string>& records) {
    // Leading newlines skipped, records apart by two or more newlines, none
    // inside a record.
    size_t pos = 0;
    while (pos < text.size() && text[pos] == '\n') pos++;
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i].find("\n\n") != std::string::npos) broken("blank line inside a paragraph", i);
        if (text.substr(pos, records[i].size()) != records[i]) broken("paragraph out of place", i);
        pos += records[i].size();
        size_t gap = 0;
        while (pos < text.size() && text[pos] == '\n') pos++, gap++;
        if (i + 1 < records.size() && gap < 2) broken("paragraphs apart by less than a blank line", i);
    }
    if (pos != text.size()) broken("paragraph mode lost text", pos);
}

// CSV: the fields of one record, one byte at a time.  A quote opens a
// quoted field only at a field's start; inside, "" is a quote and a lone
// quote closes it; whatever follows up to the comma is data.
std::vector<std::string> csv_model_fields(std::string_view r) {
    std::vector<std::string> out;
    if (r.empty()) return out;
    std::string f;
    bool at_start = true, quoted = false;
    for (size_t i = 0; i < r.size(); i++) {
        char c = r[i];
        if (quoted) {
            if (c != '"') {
                f += c;
            } else if (i + 1 < r.size() && r[i + 1] == '"') {
                f += '"';
                i++;
            } else {
                quoted = false;
            }
        } else if (c == ',') {
            out.push_back(f);
            f.clear();
            at_start = true;
            continue;
        } else if (c == '"' && at_start) {
            quoted = true;
        } else {
            f += c;
        }
        at_start = false;
    }
    out.push_back(f);
    return out;
}

// CSV: the records of the whole text: each ends at a newline outside
// quotes, without a CR just before it; a text that ends with such a
// newline has no empty last record.
std::vector<std::string> csv_model_records(std::string_view t) {
    std::vector<std::string> out;
    size_t start = 0;
    bool at_start = true, quoted = false;
    for (size_t i = 0; i < t.size(); i++) {
        char c = t[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < t.size() && t[i + 1] == '"')
                    i++;
                else
                    quoted = false;
            }
            at_start = false;
            continue;
        }
        if (c == '\n') {
            size_t end = i > start && t[i - 1] == '\r' ? i - 1 : i;
            out.emplace_back(t.substr(start, end - start));
            start = i + 1;
            at_start = true;
            continue;
        }
        if (c == '"' && at_start) quoted = true;
        at_start = c == ',';
    }
    if (start < t.size()) out.emplace_back(t.substr(start));
    return out;
}

// A record just read, where the reader left it: loaded as $0 it takes the
// fields the reader's scan found; then the split of the text itself (the
// general path's pieces).
void check_csv_fields(const char* text, size_t len) {
    std::string record(text, len);
    std::vector<std::string> want = csv_model_fields(record);
    for (bool fast : {true, false}) {
        fast_paths = fast;
        load_record(text, len);
        split_record();
        if (static_cast<size_t>(split_count) != want.size()) {
            std::fprintf(stderr, "model %zu fields, split %d (fast paths %d)\n", want.size(), split_count, fast);
            broken("number of CSV fields", want.size());
        }
        for (int i = 1; i <= split_count; i++) {
            field_ready(i);
            const StringObj* f = cell_string(field_cell_at(i));
            if (want[static_cast<size_t>(i - 1)] != std::string_view(f->text, f->len))
                broken("CSV field differs from the model", static_cast<size_t>(i - 1));
        }
    }
    fast_paths = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_finding::keep(data, size);
    // Each input leaves the separators at their defaults and the cache of
    // expressions empty: an input in the other character mode must not be
    // handed a machine compiled in this one for the same text, and an input
    // that gives back what it took spares libFuzzer a leak scan of it.
    struct Leave {
        ~Leave() {
            assign(RS_cell, "\n");
            assign(FS_cell, " ");
            regex_cache_drop_unheld();
        }
    } leave;
    static bool started;
    if (!started) {
        started = true;
        install_builtin_variables();
        init_record_variables();
        set_runtime_classes(false);
        in_execution = 1;
    }
    if (size < 1) return 0;
    unsigned repeats = (data[0] & 31u) + 1;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t a = in.find('\0');
    if (a == std::string_view::npos) return 0;
    size_t b = in.find('\0', a + 1);
    if (b == std::string_view::npos) return 0;
    std::string_view rs = in.substr(0, a), fs = in.substr(a + 1, b - a - 1);
    std::string_view chunk = in.substr(b + 1);
    std::string text;
    for (unsigned i = 0; i < repeats && text.size() < MAX_TEXT; i++) text += chunk;
    if (text.size() > MAX_TEXT) text.resize(MAX_TEXT);

    // An input of ASCII alone with an even repeat count is read in character
    // mode, where ASCII must be read and split exactly as in byte mode, so
    // the same model holds.
    auto ascii = [](std::string_view t) {
        for (char c : t)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    char_mode = repeats % 2 == 0 && ascii(rs) && ascii(fs) && ascii(text);

    bool csv = rs == "--csv";
    csv_input = false;
    if (csv) rs = "\n";
    // Separators that do not compile end a run with an error: leave them out.
    RegexMachine* rs_re = nullptr;
    if (rs.size() > 1 && !(rs_re = compile(rs))) return 0;
    // An FS that does not compile gives back the RS machine compiled above.
    auto fs_compiles = [&]() {
        RegexMachine* re = compile(fs);
        if (re) machine_release(re);
        else if (rs_re) machine_release(rs_re);
        return re != nullptr;
    };
    if ((fs.size() > 1 || fs == "\\") && !fs_compiles()) return 0;
    assign(RS_cell, rs);
    assign(FS_cell, fs);
    if (csv) set_csv_input();

    static const size_t block_sizes[4] = {profile::input_block_size, 16, 61, 1024};
    input_block_bytes = block_sizes[(data[0] >> 5) & 3];
    int fd;
    if (data[0] & 0x80) {
        // The whole text fits in the pipe's buffer (64 KiB), so it can be
        // written before it is read.
        int ends[2];
        if (pipe(ends) != 0) fuzz_finding::report("fuzz harness: cannot make a pipe\n");
        if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            fuzz_finding::report("fuzz harness: cannot fill the pipe (%zu bytes)\n", text.size());
        close(ends[1]);
        fd = ends[0];
    } else {
        fd = memfd_create("records", 0);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            fuzz_finding::report("fuzz harness: cannot write the memory file\n");
        lseek(fd, 0, SEEK_SET);
    }
    InputBuffer* ib = open_input_fd(fd, false);
    std::vector<std::string> records;
    size_t len;
    while (const char* r = read_record(ib, &len)) {
        records.emplace_back(r, len);
        // A record longer than the field limit could have more fields than
        // the profile allows, which ends a run: such records are not split.
        if (csv && len < static_cast<size_t>(profile::max_field)) check_csv_fields(r, len);
    }
    close_input(ib);

    if (csv) {
        std::vector<std::string> want = csv_model_records(text);
        if (want.size() != records.size()) {
            std::fprintf(stderr, "model %zu CSV records, reader %zu\n", want.size(), records.size());
            broken("number of CSV records", want.size());
        }
        for (size_t i = 0; i < want.size(); i++)
            if (want[i] != records[i]) broken("CSV record differs from the model", i);
        csv_input = false;
        return 0;
    }
    if (rs.empty()) {
        check_paragraphs(text, records);
    } else {
        std::vector<std::string_view> want =
            rs_re ? model_split(text, rs_re, 0, true) : model_split(text, nullptr, static_cast<unsigned char>(rs[0]), true);
        if (want.size() != records.size()) {
            std::fprintf(stderr, "model %zu records, reader %zu\n", want.size(), records.size());
            broken("number of records", want.size());
        }
        for (size_t i = 0; i < want.size(); i++)
            if (want[i] != records[i]) broken("record differs from the model", i);
    }
    if (rs_re) machine_release(rs_re);
    // A record longer than the field limit could have more fields than the
    // profile allows, which ends a run: such records are not split.
    for (const std::string& r : records)
        if (r.size() < static_cast<size_t>(profile::max_field)) check_fields(r, fs, rs.empty());
    return 0;
}
