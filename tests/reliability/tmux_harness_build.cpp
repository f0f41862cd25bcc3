// The terminal harness of the end-to-end tests, built into this test
// program as well: the signal tests drive the real program through it.
#include "e2e/tmux_harness.cpp"
