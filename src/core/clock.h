// The one seam for the daemon's fixed pauses (the settling time at start,
// the wait before reading a slow command, the wait for query answers, the
// reconnection pauses). Production waits them out; with the environment
// variable VN_TEST_INSTANT_PAUSES set to 1 (unit tests; workstation build
// only) each lasts 0 ms, so that tests run at the speed of the behaviour.
#pragma once

#include <chrono>

// How long a pause of the given production length lasts here.
std::chrono::milliseconds pause_length(std::chrono::milliseconds production);
// Sleeps for pause_length(production), also across signals.
void pause_for(std::chrono::milliseconds production);
// For a test of a pause itself: true gives the production lengths again.
void set_real_pauses(bool real);
