/*
 * Maps a position in compiled code back to the source line it came from, for the text of run-time
 * errors. mark_line appends marks to a block's table during compilation, and place_lines ties the
 * table to the final code and links it on the list headed by placed. On an error,
 * note_error_position keeps the pc, and write_error_position resolves it through source_line_of,
 * which finds the block on that list and then its mark with line_at. A block must be unplaced
 * before its code goes away, or a later pc could match the old address range.
 */
#include "interp/source_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/diag.h"
#include "interp/code.h"

namespace pelk {

namespace {

const char** source_names;
uint32_t sources, source_cap;
LineTable* placed;
const Instr* error_pc;

}  // namespace

uint32_t add_source(const char* name) {
    grow_array(source_names, source_cap, size_t{sources} + 1, sources, 8);
    // Only the pointer is kept, so the name must outlive the table.
    source_names[sources] = name;
    return sources++;
}

const char* source_name(uint32_t source) { return source < sources ? source_names[source] : nullptr; }
uint32_t source_count() { return sources; }

void mark_line(LineTable* t, uint32_t pos, uint32_t line, uint32_t source) {
    if (t->count) {
        LineMark& last = t->marks[t->count - 1];
        if (last.line == line && last.source == source) return;
        // No code lies between two marks at one position, so the newer line replaces the older.
        if (last.pos == pos) {
            last.line = line;
            last.source = source;
            return;
        }
    }
    // Positions are appended unchecked: callers must pass them in rising order, because line_at
    // searches by halves.
    grow_array(t->marks, t->cap, size_t{t->count} + 1, t->count, 16);
    t->marks[t->count++] = {pos, line, source};
}

void drop_lines_from(LineTable* t, uint32_t pos) {
    while (t->count && t->marks[t->count - 1].pos >= pos) t->count--;
}

const LineMark* line_at(const LineTable* t, uint32_t pos) {
    // The last mark at or before pos.
    uint32_t lo = 0, hi = t->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (t->marks[mid].pos <= pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    // With marks at 0, 5 and 9, pos 7 ends with lo = 2 and yields the mark at 5; lo = 0 means pos
    // precedes every mark.
    return lo ? &t->marks[lo - 1] : nullptr;
}

void place_lines(LineTable* t, const Instr* base, uint32_t cells) {
    t->base = base;
    t->cells = cells;
    // Known by its flag rather than by a walk of the list, so that a program
    // of many functions compiles in linear time.
    if (t->on_list) return;
    t->on_list = true;
    t->next_placed = placed;
    placed = t;
}

void unplace_lines(const Instr* base) {
    for (LineTable** link = &placed; *link; link = &(*link)->next_placed) {
        if ((*link)->base == base) {
            (*link)->on_list = false;
            *link = (*link)->next_placed;
            return;
        }
    }
}

bool source_line_of(const Instr* pc, uint32_t* line, const char** name) {
    for (const LineTable* t = placed; t; t = t->next_placed) {
        if (!t->base || pc < t->base || pc >= t->base + t->cells) continue;
        const LineMark* m = line_at(t, static_cast<uint32_t>(pc - t->base));
        if (!m || m->line == 0) return false;
        *line = m->line;
        *name = source_name(m->source);
        return true;
    }
    return false;
}

void note_error_position(const Instr* pc) {
    // The first pc noted wins, so outer activations noting theirs later don't hide the innermost.
    if (!error_pc) error_pc = pc;
}

void write_error_position() {
    uint32_t line;
    const char* name;
    if (!error_pc || !source_line_of(error_pc, &line, &name)) return;
    if (name)
        std::fprintf(stderr, "\tsource line %u of %s\n", line, shown_text(name));
    else
        std::fprintf(stderr, "\tsource line %u\n", line);
}

}  // namespace pelk
