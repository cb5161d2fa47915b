// The time functions: systime, strftime and mktime, by the C library's
// conversions.
//
// The time zone (TZ) and the names of days and months (LC_TIME) are read
// once, at the first use of a time function: localtime_r and strftime do
// not look at the environment again, so a conversion costs no system call.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"
#include "interp/builtins.h"
#include "interp/code.h"

namespace pelk {

namespace {

bool time_ready;

void ready_time() {
    if (time_ready) return;
    time_ready = true;
    tzset();
    std::setlocale(LC_TIME, "");
}

// The broken-down time last converted, by seconds and zone: a run that
// formats the same moment several times (or with several formats)
// converts it once.
struct Converted {
    bool valid;
    bool utc;
    time_t seconds;
    std::tm tm;
};
Converted last_converted;

const std::tm& broken_down(double seconds, bool utc) {
    // time_t is 64-bit: every value in this range converts to it exactly
    // enough (the fraction is cut); localtime_r refuses a year that
    // does not fit an int.
    if (!(seconds > -9.2e18 && seconds < 9.2e18))
        diag_runtime("strftime: the seconds value %g cannot be converted to a date", seconds);
    auto t = static_cast<time_t>(seconds);
    Converted& c = last_converted;
    if (c.valid && c.seconds == t && c.utc == utc) return c.tm;
    c.valid = false;
    if (!(utc ? gmtime_r(&t, &c.tm) : localtime_r(&t, &c.tm)))
        diag_runtime("strftime: the seconds value %g cannot be converted to a date", seconds);
    c.valid = true;
    c.seconds = t;
    c.utc = utc;
    return c.tm;
}

// The work area of strftime; it grows to the longest result so far.
char* format_area;
size_t format_area_size;

// Makes the work area hold at least need bytes, keeping its first keep.
void grow_format_area(size_t need, size_t keep) {
    if (need <= format_area_size) return;
    if (format_area_size > max_string_length) diag_runtime("strftime: the result is too long");
    size_t size = format_area_size * 2 > need ? format_area_size * 2 : need;
    auto* area = static_cast<char*>(bytes_alloc(size));
    if (format_area) {
        std::memcpy(area, format_area, keep);
        bytes_free(format_area, format_area_size);
    }
    format_area = area;
    format_area_size = size;
}

// Formats one piece of the format (no NUL in it) into the work area at
// offset at; returns the length written.  A conversion may give an empty
// text, so the C library's 0 for "did not fit" is told apart by a byte
// appended to the format and removed from the result.
size_t format_piece(const char* fmt, size_t len, const std::tm& tm, size_t at, char** piece_fmt,
                    size_t* piece_room) {
    if (*piece_room < len + 2) {
        if (*piece_fmt) bytes_free(*piece_fmt, *piece_room);
        *piece_room = len + 2;
        *piece_fmt = static_cast<char*>(bytes_alloc(*piece_room));
    }
    std::memcpy(*piece_fmt, fmt, len);
    (*piece_fmt)[len] = 'x';
    (*piece_fmt)[len + 1] = 0;
    for (;;) {
        size_t room = format_area_size - at;
        size_t n = room ? std::strftime(format_area + at, room, *piece_fmt, &tm) : 0;
        if (n > 0) return n - 1;
        grow_format_area(format_area_size + len + 64, at);
    }
}

StringObj* format_time(const StringObj* fmt, const std::tm& tm) {
    grow_format_area(256, 0);
    static char* piece_fmt;
    static size_t piece_room;
    // A NUL in the format is copied through: the pieces between are
    // formatted one by one.
    size_t at = 0;
    const char* p = fmt->text;
    const char* end = fmt->text + fmt->len;
    for (;;) {
        const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        const char* stop = nul ? nul : end;
        at += format_piece(p, static_cast<size_t>(stop - p), tm, at, &piece_fmt, &piece_room);
        if (!nul) break;
        grow_format_area(at + 1, at);
        format_area[at++] = 0;
        p = nul + 1;
    }
    return make_string(format_area, at);
}

StringObj* default_time_format;

}  // namespace

Cell* bi_systime(Cell* top) {
    set_number(++top, static_cast<double>(std::time(nullptr)));
    return top;
}

// strftime([format [, seconds [, utc]]]).
Cell* bi_strftime(Cell* top) {
    ready_time();
    int n = count_of(top);
    Cell* first = top - n;
    double seconds;
    bool utc = false;
    if (n >= 3) {
        utc = truth(first + 2);
        release(first + 2);
    }
    if (n >= 2) {
        if (first[1].kind != CELL_NUMBER) to_number(first + 1);
        seconds = std::trunc(first[1].num);
        release(first + 1);
    } else {
        seconds = static_cast<double>(std::time(nullptr));
    }
    if (!default_time_format) default_time_format = make_string("%a %b %e %H:%M:%S %Z %Y");
    const StringObj* fmt = n >= 1 ? string_arg(first) : default_time_format;
    StringObj* result = format_time(fmt, broken_down(seconds, utc));
    if (n >= 1) release(first);
    set_string(first, result);
    return first;
}

namespace {

// One integer of mktime's text: optional blanks, an optional sign, digits.
bool time_field(const char** p, long* v) {
    const char* s = *p;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    const char* start = s;
    if (*s == '+' || *s == '-') s++;
    if (*s < '0' || *s > '9') return false;
    char* end;
    long x = std::strtol(start, &end, 10);
    if (x < -2147483647L || x > 2147483647L) return false;
    *v = x;
    *p = end;
    return true;
}

}  // namespace

// mktime("YYYY MM DD HH MM SS [DST]" [, utc]): the seconds since the
// epoch of that local (or UTC) time, fields out of range normalised as the
// C library does; -1 for a text of another form.
Cell* bi_mktime(Cell* top) {
    ready_time();
    int n = count_of(top);
    Cell* first = top - n;
    bool utc = false;
    if (n >= 2) {
        utc = truth(first + 1);
        release(first + 1);
    }
    const StringObj* s = string_arg(first);
    long f[7] = {0, 0, 0, 0, 0, 0, -1};
    const char* p = s->text;
    int got = 0;
    while (got < 7 && time_field(&p, &f[got])) got++;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    double result = -1;
    if (got >= 6 && p == s->text + s->len) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(f[0] - 1900);
        tm.tm_mon = static_cast<int>(f[1] - 1);
        tm.tm_mday = static_cast<int>(f[2]);
        tm.tm_hour = static_cast<int>(f[3]);
        tm.tm_min = static_cast<int>(f[4]);
        tm.tm_sec = static_cast<int>(f[5]);
        tm.tm_isdst = utc ? 0 : static_cast<int>(f[6]);
        tm.tm_wday = -1;  // set by a conversion that succeeds, since -1 is also a time
        if (f[0] - 1900 >= -2147483647L) {
            time_t t = utc ? timegm(&tm) : std::mktime(&tm);
            if (tm.tm_wday >= 0) result = static_cast<double>(t);
        }
    }
    release(first);
    set_number(first, result);
    return first;
}

}  // namespace pelk
