// The program's entry, compiled under another name so that a fuzz target can
// call it.
#define main pelk_main
#include "driver/main.cpp"
