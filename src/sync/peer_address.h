// Addresses that other nodes name in their messages: which of them can be an
// RE of this mesh, and how often each may have the CAP do costly work.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/node_table.h"

// A dotted IPv4 address of a host of the CAP's LAN other than the CAP itself
// (neither the network's nor its broadcast address) into *addr (host byte
// order). what names the message in the log line of a refusal.
bool lan_re_address(const char *text, const char *what, uint32_t *addr);

// At most one pass per address within a period, for up to hw_node_max
// addresses at once (the oldest is forgotten first). Loop thread only. The
// period is a fixed length of the daemon's (pause_length()).
class address_throttle {
public:
    explicit address_throttle(std::chrono::milliseconds period) : period_(period) {}
    // True when addr has had no pass within the period; it then has one now.
    bool pass(uint32_t addr);

private:
    struct slot {
        uint32_t addr = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::chrono::milliseconds period_;
    slot slots_[hw_node_max];
};

// A burst of up to hw_node_max passes (a whole mesh at once), then one per
// refill period. Loop thread only; the period is a fixed length of the
// daemon's (pause_length()).
class burst_budget {
public:
    explicit burst_budget(std::chrono::milliseconds refill) : refill_(refill) {}
    // True when a pass is left; it is then used.
    bool take();

private:
    std::chrono::milliseconds refill_;
    int left_ = hw_node_max;
    std::chrono::steady_clock::time_point since_;
};
