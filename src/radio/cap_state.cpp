#include "radio/cap_state.h"

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/cmd.h"
#include "base/paths.h"

namespace {

// Short enough that a channel changed by the firmware alone (automatic
// channel selection) is followed within two descriptions of one RE.
constexpr std::chrono::seconds max_age(5);

using clock_type = std::chrono::steady_clock;

struct band_state {
    int channel = 0;
    bool read = false;
    clock_type::time_point at{};
};

// Read and written on the event-loop thread only.
band_state bands[static_cast<int>(cap_band::count)];

constexpr const char *what[] = {"get_chan_2g", "get_chan_5g", "get_chan_5g_nbh", "get_chan_6g"};
static_assert(std::size(what) == static_cast<size_t>(cap_band::count));

int read_channel(cap_band band) {
    char buf[4] = "";
    const std::string cmd = sys_path("/sbin/vnwhc_channel.sh") + " " + what[static_cast<int>(band)];
    if (!get_cmd_output(cmd.c_str(), buf, sizeof buf))
        return 0;
    return atoi(buf);
}

}  // namespace

int cap_channel(cap_band band) {
    band_state &b = bands[static_cast<int>(band)];
    const clock_type::time_point now = clock_type::now();
    if (!b.read || now - b.at >= max_age) {
        b.channel = read_channel(band);
        b.read = true;
        b.at = now;
    }
    return b.channel;
}

void cap_state_invalidate() {
    for (band_state &b : bands)
        b.read = false;
}
