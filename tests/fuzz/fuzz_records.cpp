// Fuzz target: arbitrary input read by arbitrary RS and split by arbitrary
// FS.  Invariant: the records and the separators between them give the input
// back, and the fields and their separators give each record back.
//
// Input: RS, a NUL, FS, a NUL, then the data.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "fields/field.h"
#include "io/io.h"
#include "regex/machine.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void assign(Cell* var, std::string_view text) {
    Cell c{};
    set_string(&c, make_string(text.data(), text.size()));
    store_field(var, &c);
    release(&c);
}

bool usable_regex(std::string_view s) {
    // Anchors depend on where the reader's buffer starts; leave them out.
    if (s.find('^') != std::string_view::npos || s.find('$') != std::string_view::npos) return false;
    RegexMachine* re = REcompile(s.data(), s.size());
    if (!re) return false;
    machine_release(re);
    return true;
}

// Length of the separator match of re at the very start of s, or 0.
size_t separator_at(const RegexMachine* re, std::string_view s) {
    size_t len = 0;
    const char* m = REmatch(re, s.data(), s.size(), &len);
    return m == s.data() ? len : 0;
}

bool is_blank(unsigned char c) { return class_table[c] == CC_BLANK; }

void check_fields(std::string_view record, std::string_view fs) {
    load_record(record.data(), record.size());
    split_record();
    std::vector<std::string_view> fields;
    for (int i = 1; i <= split_count; i++) {
        const Cell* c = field_cell_at(i);
        const StringObj* s = cell_string(c);
        fields.emplace_back(s->text, s->len);
    }
    if (record.empty()) {
        if (!fields.empty()) broken("fields of an empty record");
        return;
    }
    if (fs == " ") {
        std::string joined, squeezed;
        for (auto f : fields) {
            if (f.empty()) broken("empty field between blanks");
            for (unsigned char c : f)
                if (is_blank(c)) broken("blank inside a field");
            joined += f;
        }
        for (unsigned char c : record)
            if (!is_blank(c)) squeezed += static_cast<char>(c);
        if (joined != squeezed) broken("blank split lost text");
    } else if (fs.empty()) {
        if (fields.size() != 1 || fields[0] != record) broken("empty separator split the record");
    } else if (fs.size() == 1 && !std::strchr("\\^$.[]|()*+?", fs[0])) {
        std::string joined;
        for (size_t i = 0; i < fields.size(); i++) {
            if (i) joined += fs;
            joined += fields[i];
        }
        if (joined != record) broken("single-character split lost text");
    } else {
        // A single special character separates literally, as "\\c".
        std::string pattern = fs.size() == 1 ? std::string("\\") + fs[0] : std::string(fs);
        RegexMachine* re = REcompile(pattern.data(), pattern.size());
        size_t pos = 0;
        for (size_t i = 0; i < fields.size(); i++) {
            if (record.substr(pos, fields[i].size()) != fields[i]) broken("regex field out of place");
            pos += fields[i].size();
            if (i + 1 < fields.size()) {
                size_t sep = separator_at(re, record.substr(pos));
                if (sep == 0) broken("no separator between regex fields");
                pos += sep;
            }
        }
        if (pos != record.size()) broken("regex split lost the end of the record");
        machine_release(re);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started;
    if (!started) {
        started = true;
        install_builtin_variables();
        init_record_variables();
        set_runtime_classes(false);
        in_execution = 1;
    }
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t a = in.find('\0');
    if (a == std::string_view::npos) return 0;
    size_t b = in.find('\0', a + 1);
    if (b == std::string_view::npos) return 0;
    std::string_view rs = in.substr(0, a), fs = in.substr(a + 1, b - a - 1);
    std::string_view text = in.substr(b + 1);
    if (rs.size() > 1 && !usable_regex(rs)) return 0;
    if (fs.size() > 1 && !usable_regex(fs)) return 0;
    if (rs.size() == 1 && std::strchr("\\^$", rs[0])) return 0;
    if (fs.size() == 1 && std::strchr("\\^$", fs[0])) return 0;
    assign(RS_cell, rs);
    assign(FS_cell, fs);

    int fd = memfd_create("records", 0);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
    lseek(fd, 0, SEEK_SET);
    InputBuffer* ib = open_input_fd(fd, false);
    std::vector<std::string> records;
    size_t len;
    while (const char* r = read_record(ib, &len)) records.emplace_back(r, len);
    close_input(ib);

    if (rs.empty()) {
        // Paragraph mode: leading newlines skipped, records apart by two or
        // more newlines, none inside a record.
        size_t pos = 0;
        while (pos < text.size() && text[pos] == '\n') pos++;
        for (size_t i = 0; i < records.size(); i++) {
            if (records[i].find("\n\n") != std::string::npos) broken("blank line inside a paragraph");
            if (text.substr(pos, records[i].size()) != records[i]) broken("paragraph out of place");
            pos += records[i].size();
            size_t gap = 0;
            while (pos < text.size() && text[pos] == '\n') pos++, gap++;
            if (i + 1 < records.size() && gap < 2) broken("paragraphs apart by less than a blank line");
        }
        if (pos != text.size()) broken("paragraph mode lost text");
    } else if (rs.size() == 1 || !usable_regex(rs)) {
        std::string joined;
        for (size_t i = 0; i < records.size(); i++) {
            if (i) joined += rs;
            joined += records[i];
        }
        if (joined != text && joined + std::string(rs) != text) broken("records and separators differ from the input");
    } else {
        RegexMachine* re = REcompile(rs.data(), rs.size());
        size_t pos = 0;
        for (size_t i = 0; i < records.size(); i++) {
            if (text.substr(pos, records[i].size()) != records[i]) broken("record out of place");
            pos += records[i].size();
            if (pos < text.size()) {
                size_t sep = separator_at(re, text.substr(pos));
                if (sep == 0) broken("record not ended by a separator");
                pos += sep;
            }
        }
        if (pos != text.size()) broken("regex records lost text");
        machine_release(re);
    }
    for (const std::string& r : records) check_fields(r, fs);
    return 0;
}
