// What an authenticated client may do on the mesh's broker. The broker knows
// two things about a client that the client cannot choose: that it holds the
// mesh's credentials (the basic-auth check) and the address it connects
// from. The CAP's daemon connects from the broker's own listener address;
// every other client is treated as an RE whose identity is its address.
//
// - CAP: subscribes under "CAP" ("CAP/#"), publishes under "RE/" (one RE or
//   "RE/ALL").
// - RE: subscribes to "RE/ALL" and "RE/<its address>" only; publishes on
//   "CAP" and "CAP/<the CAP's address>", and on "RE/ALL" only a station
//   association notice; a message that names its sender's address ("ip" of
//   the payload, the announcement's payload, "sender_ip") must name the
//   client's own.
// - Nobody publishes a retained message; nobody reads "#" or "$SYS".
// - A client id that names an address ("vn_re_<address>", "vn_cap_<address>")
//   is taken only from that address (the CAP's only by the CAP); any other id
//   belongs to the user name that took it first, while that client is
//   connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/rate_budget.h"

namespace mqtt_auth {

enum class access_kind { subscribe, read, write, unsubscribe };

struct access_request {
    access_kind kind;
    std::string topic;  // a filter for subscribe and unsubscribe
    bool retain = false;
    const char *payload = nullptr;  // write only; not NUL-terminated
    size_t payload_len = 0;
    std::string method{};  // set by refusal(): the method an RE's message names
};

class access_rules {
public:
    explicit access_rules(std::string cap_address) : cap_address_(std::move(cap_address)) {}

    const std::string &cap_address() const { return cap_address_; }
    bool is_cap(const std::string &client_address) const { return client_address == cap_address_; }

    // nullptr when allowed, else why not (for the broker's log).
    const char *refusal(const std::string &client_address, access_request &req) const;

    // nullptr when the client may take that id, else why not.
    const char *client_id_refusal(const std::string &client_address, const std::string &client_id) const;

private:
    const char *re_write_refusal(const std::string &client_address, access_request &req) const;

    std::string cap_address_;
};

// Ids that name no address: who holds each while connected. Clients are
// told apart by an opaque handle (the broker's client record), so that the
// end of a connection that was taken over does not free the new holder's id.
class client_id_table {
public:
    // nullptr when user may take id (and now holds it), else why not.
    const char *take(const std::string &id, const std::string &user, const void *client);
    void release(const std::string &id, const void *client);
    size_t size() const { return holders_.size(); }

private:
    struct holder {
        std::string user;
        const void *client;
    };
    std::map<std::string, holder> holders_;
};

// Each RE's relayed log lines ("re_log"): each line costs the CAP a process,
// so past a few a second from one client they are dropped at the broker,
// counted per client, and the count is logged once its burst has ended.
// Clients are told apart by an opaque handle, as in client_id_table.
class relay_budgets {
public:
    static constexpr unsigned lines_per_second = 10;
    using clock = rate_budget::clock;

    // True when the client's line passes.
    bool take(const void *client, clock::time_point now = clock::now());
    // The counts of ended bursts (all of the client's with release()),
    // handed to report(client, count) and forgotten.
    template <class report_fn>
    void ended(report_fn report, clock::time_point now = clock::now()) {
        for (auto it = budgets_.begin(); it != budgets_.end(); ++it)
            if (uint64_t n = it->second.ended_burst(false, now))
                report(it->first, n);
    }
    template <class report_fn>
    void release(const void *client, report_fn report) {
        auto it = budgets_.find(client);
        if (it == budgets_.end())
            return;
        if (uint64_t n = it->second.ended_burst(true))
            report(client, n);
        budgets_.erase(it);
    }

private:
    std::map<const void *, rate_budget> budgets_;
};

// True for ids of the form "vn_re_..." and "vn_cap_...".
bool client_id_names_address(const std::string &id);

}  // namespace mqtt_auth
