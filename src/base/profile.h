// Compiled limits of the two build profiles.
//
// pelk is built twice from the same sources: the large profile (the default)
// and the small profile (PELK_SMALL defined).  Every compiled limit of either
// profile lives here and nowhere else; code names the constant, never the
// number.
#pragma once

// The objects built once for both profiles (CMakeLists.txt) cannot know which
// one they are in.
#ifdef PELK_PROFILE_SHARED
#error "a file compiled once for both profiles reads the profile: take it out of PELK_SHARED_SOURCES"
#endif

#include <cstddef>

namespace pelk {

#ifdef PELK_SMALL
#define PELK_PROFILE_LARGE 0
#else
#define PELK_PROFILE_LARGE 1
#endif

namespace profile {

constexpr bool large = PELK_PROFILE_LARGE;

// Build tag in the version line.
constexpr const char* build_tag = large ? "LMDOS" : "SMDOS";

// Largest field number ($n): the "largest field" limit of the version report.
// The large profile's is the largest int: a record has as many fields as
// memory allows.
constexpr int max_field = large ? 2147483647 : 1023;
// Fields $0 .. field_table_size-1 sit in one fixed array; higher fields live
// in blocks that double: block b (from 1) holds the fields from
// field_table_size << (b - 1) on, as many as that.
constexpr int field_table_size = large ? 256 : 64;
// Entries of the block table (entry 0 is the fixed array): enough blocks for
// max_field.
constexpr int field_blocks = large ? 24 : 5;
static_assert((static_cast<long long>(field_table_size) << (field_blocks - 1)) > max_field,
              "the field blocks reach max_field");

// Default size of the sprintf work area, in bytes ("sprintf buffer").  The
// large profile grows the area as a result needs it (this is its starting
// size); the small profile stops with "sprintf buffer" past it.
constexpr size_t sprintf_buffer_size = large ? 1020 : 400;
constexpr bool sprintf_grows = large;
// A "*" width or precision: the large profile takes the whole clamped
// value, the small one its low 16 bits.
constexpr bool star_width_16_bits = !large;
// Scanner's token text area: longest identifier, number, string or regex
// literal text of a program.
constexpr size_t token_text_size = large ? 1020 : 400;
// The large profile grows the token text as long as memory lasts (the size
// above is where it starts); the small one stops with "token text".
constexpr bool token_text_grows = large;
// Bytes of a token's text that a compile message shows; a longer text is
// cut there and followed by "...".
constexpr size_t shown_token_max = 200;
// Program file read buffer (bytes of program text per refill).
constexpr size_t program_buffer_size = large ? 8192 : 4096;

// "stack size" line of the version report when RLIMIT_STACK is unknown.
constexpr unsigned long nominal_stack_size = large ? 16384 : 4096;

// Evaluation stack: the fewest cells of a segment (the main stack, and the
// new segment a call takes when its need does not fit in the current one).
constexpr int eval_stack_size = large ? 256 : 64;

// Buckets of every associative array.
constexpr int array_hash_size = large ? 199 : 37;

// Pieces of a split delivered in the fixed piece buffer; further pieces go to
// an overflow list.
constexpr int split_buffer_size = large ? 255 : 63;

// Input: bytes per read from a regular file, which is also the starting size
// of every input buffer.  Large reads halve the system's share of reading a
// big file; the small profile reads 4096 bytes at a time.
constexpr size_t input_block_size = large ? 131072 : 4096;
// A record longer than the buffer makes it double, as long as memory lasts,
// in both profiles.
// Standard input on a pipe is read ahead by a thread beside the record work
// once it brings a bulk of data (large profile only: four blocks of
// input_block_size more memory).
constexpr bool input_read_ahead = large;

// Output: full buffering of standard output and files (large profile only).
constexpr size_t output_buffer_size = 8192;
constexpr bool install_output_buffers = large;

// Code buffers: cells per BEGIN, END, main block and function body.  Every
// buffer starts at this size and grows as code is emitted; the small
// profile refuses a block larger than it when the block is closed ("BEGIN
// code", "MAIN code", "END code", "function code size").
constexpr int code_block_size = 4096;
constexpr bool code_size_limited = !large;

// Parser state and value stacks: their first size, and the most entries they
// may grow to ("parser stack"), one or two per level of nesting.  The small
// profile keeps them at 200.
constexpr int parser_stack_size = 200;
constexpr long parser_stack_max = large ? 10000000 : 200;

// Compile errors reported before the run is abandoned.
constexpr int max_compile_errors = 5;

// Symbol table buckets.  The small profile has 53, chosen by the 16-bit
// name hash; the large one starts with 64, chosen by a 32-bit hash, and
// doubles them as names are added, so lookups stay short however many
// names a program has.
constexpr int symbol_buckets = large ? 64 : 53;
constexpr bool symbol_table_grows = large;

// Work area for number-to-string conversion with CONVFMT/OFMT.
constexpr size_t number_format_size = 256;

// Largest width or precision a printf or sprintf conversion may ask for
// ("format width"); larger ones are refused rather than handed to the C
// formatter, which cannot take them.
constexpr unsigned long format_width_max = large ? 1000000 : 100000;

// Regular expressions.
// States of one compiled regular expression; past it the expression fails
// with "resource exhaustion -- regular expression too large".  The large
// profile's cap only guards memory (16M states, 256 MB): compile time is
// linear in the size, and an alternation of 100,000 words takes 300,000.
constexpr size_t regex_max_states = large ? size_t(1) << 24 : 8192;
// Pieces or operators one regular expression may have pending while it is
// compiled, which is about its nesting of parentheses ("regular expression
// too large" past it); 0: no cap (the compiler's stacks grow as long as
// memory lasts, and compile time stays linear in the depth).
constexpr size_t regex_pending = large ? 0 : 63;
// States that the copies of one interval expression may take: intervals
// multiply, and a nest such as (a{255}){255} is refused before it is built.
constexpr size_t regex_max_repeat_states = large ? 16384 : 8192;
// Pieces of a sub/gsub replacement ("replacement pieces").
constexpr int replacement_pieces = large ? 255 : 63;

}  // namespace profile

}  // namespace pelk
