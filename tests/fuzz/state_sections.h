// Forced ahead of every pelk source in the fuzz build (-include): the
// writable globals of pelk go to sections of their own, pelk_data and
// pelk_bss, so that the program target can put all of them back to their
// start-up values between inputs (tests/fuzz/run_state.cpp).  The names are
// C identifiers, so the linker provides __start_ and __stop_ symbols.
#pragma clang section bss = "pelk_bss" data = "pelk_data"
