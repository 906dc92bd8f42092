#include "sync/peer_address.h"

#include <algorithm>
#include <arpa/inet.h>

#include "config/config.h"
#include "core/clock.h"
#include "base/log.h"

bool lan_re_address(const char *text, const char *what, uint32_t *addr) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) {
        VN_LOG(LOG_ERR, "%s: %.15s is not an IPv4 address\n", what, text ? text : "");
        return false;
    }
    const uint32_t host = ntohl(a.s_addr), mask = cfg.lan_netmask;
    // With mask 0xffffff00, the host parts 0 and 255 are refused.
    if ((host & mask) != (cfg.lan_ipaddr & mask) || host == cfg.lan_ipaddr || (host & ~mask) == 0 ||
        (host & ~mask) == ~mask) {
        VN_LOG(LOG_ERR, "%s: %s is no RE address of this LAN\n", what, text);
        return false;
    }
    *addr = host;
    return true;
}

bool address_throttle::pass(uint32_t addr) {
    const auto now = std::chrono::steady_clock::now();
    slot *use = &slots_[0];
    for (slot &s : slots_) {
        if (s.addr == addr) {
            if (now - s.at < pause_length(period_))
                return false;
            use = &s;
            break;
        }
        // Unused slots hold the clock's epoch, so they are taken before a used one is evicted.
        if (s.at < use->at)
            use = &s;
    }
    use->addr = addr;
    use->at = now;
    return true;
}

bool burst_budget::take() {
    const auto now = std::chrono::steady_clock::now();
    const auto refill = pause_length(refill_);
    if (refill.count() <= 0)
        return true;
    if (left_ < hw_node_max) {
        const auto earned = (now - since_) / refill;
        if (earned > 0) {
            left_ = int(std::min<int64_t>(hw_node_max, left_ + earned));
            // Advances by whole periods to keep the remainder: with a 10 s refill, 25 s earn two
            // passes and leave 5 s counted.
            since_ += earned * refill;
        }
    }
    // Time spent with a full budget earns nothing.
    if (left_ == hw_node_max)
        since_ = now;
    if (left_ == 0)
        return false;
    --left_;
    return true;
}
