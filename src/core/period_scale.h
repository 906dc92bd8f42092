// Test seam for the protocol's periods: the RE's description, the query and
// report loops with their fast mode, the CAP's offline check and age-out,
// its status sweep and silence mark, and the throttles tied to them.
// Production runs them as given; with the environment variable
// VN_TEST_PERIOD_DIVISOR=N (1..100, read once; workstation build only) each
// lasts 1/N of its length, so that end-to-end tests that only wait for a
// period to pass wait less, while every period keeps its relation to the
// others.
#pragma once

#include <chrono>
#include <cstdint>

// The length of a period of the given production length here.
int period_ms(int production_ms);
std::chrono::milliseconds period_length(std::chrono::milliseconds production);
// For an age counted in whole seconds; at least 1.
uint64_t period_s(uint64_t production_s);
