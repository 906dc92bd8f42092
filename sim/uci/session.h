// A UCI context: packages loaded by one user, with the changes it made and
// has not yet staged or committed. Both the uci tool and the daemon's UCI
// port are this.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/uci.h"
#include "sim/uci/change.h"
#include "sim/uci/store.h"

namespace simuci {

class session {
public:
    session() = default;
    explicit session(store st) : store_(std::move(st)) {}

    const store &files() const { return store_; }

    // Loads (again) from the store; held changes stay applied. nullptr on
    // failure, see error(). A package stays at the same address while the
    // session lives.
    const uci::package *load(const std::string &name_or_path);
    // Applies a change to the package (loaded on first use) and holds it.
    status edit(const std::string &pkg, const change &c);
    // A new anonymous section; its generated name goes to name.
    status add_section(const std::string &pkg, const std::string &type, std::string &name);
    // Held changes to the save folder.
    status save(const std::string &pkg);
    status commit(const std::string &pkg);

    status last() const { return last_; }
    const std::string &error() const { return error_; }

private:
    struct entry {
        location loc;
        uci::package pkg;
        std::vector<change> held;
    };
    entry *find(const std::string &name_or_path, bool load_it);
    status fail(status st, std::string text = "");

    store store_;
    std::map<std::string, entry> loaded_;  // by save-file path: one entry per package
    status last_ = status::ok;
    std::string error_;
};

}  // namespace simuci
