/*
 * Keeps loaded packages together with the edits made to them, and passes those edits on to the
 * store. An edit is applied in memory and appended to the entry's held list; save moves that list
 * to the save file, while commit writes it into the configuration file. Failures go through fail,
 * which records the status and text that last and error return. A later success resets only the
 * status, so the text is meaningful just after a failure.
 */
#include "sim/uci/session.h"

#include <atomic>
#include <chrono>
#include <unistd.h>

#include "sim/uci/syntax.h"

namespace simuci {

status session::fail(status st, std::string text) {
    last_ = st;
    error_ = text.empty() ? status_text(st) : std::move(text);
    return st;
}

// Returns the cached entry unless load_it asks for a fresh read. On failure it has already set
// last_, which callers pass on.
session::entry *session::find(const std::string &name_or_path, bool load_it) {
    location loc;
    if (!store_.locate(name_or_path, loc)) {
        fail(status::invalid);
        return nullptr;
    }
    auto it = loaded_.find(loc.save);
    if (it != loaded_.end() && !load_it)
        return &it->second;
    uci::package pkg;
    std::string err;
    status st = store_.load(loc, pkg, err);
    if (st != status::ok) {
        fail(st, err);
        return nullptr;
    }
    entry &e = loaded_[loc.save];
    e.loc = loc;
    // The fresh copy lacks the held edits, so they are replayed in order; one that no longer fits
    // is passed over.
    for (const change &c : e.held)
        apply(pkg, c);
    // Replaced only after a successful load, inside the same map node, so addresses handed out
    // earlier stay valid and a failed reload keeps the old content.
    e.pkg = std::move(pkg);
    return &e;
}

const uci::package *session::load(const std::string &name_or_path) {
    entry *e = find(name_or_path, true);
    if (!e)
        return nullptr;
    last_ = status::ok;
    return &e->pkg;
}

status session::edit(const std::string &pkg, const change &c) {
    entry *e = find(pkg, false);
    if (!e)
        return last_;
    status st = apply(e->pkg, c);
    if (st != status::ok)
        return fail(st);
    // Held only once it has applied, so a rejected edit never reaches the store.
    e->held.push_back(c);
    return last_ = status::ok;
}

status session::add_section(const std::string &pkg, const std::string &type, std::string &name) {
    entry *e = find(pkg, false);
    if (!e)
        return last_;
    if (!valid_type(type))
        return fail(status::invalid);
    // Sections added by different processes before a commit must not meet.
    static std::atomic<unsigned> counter;
    // The process id separates processes, the counter separates calls within one, and the clock
    // covers reused ids.
    uint32_t salt = static_cast<uint32_t>(getpid()) * 2654435761u ^ ++counter ^
                    static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uci::section s{type, "", true, {}};
    name = anonymous_name(e->pkg, e->pkg.sections.size(), content_hash(s) ^ salt);
    return edit(pkg, {change::add, name, "", type});
}

status session::save(const std::string &pkg) {
    entry *e = find(pkg, false);
    if (!e)
        return last_;
    std::string err;
    status st = store_.stage(e->loc, e->held, err);
    if (st != status::ok)
        return fail(st, err);
    // Cleared only after staging worked, so a failed save can be repeated.
    e->held.clear();
    return last_ = status::ok;
}

status session::commit(const std::string &pkg) {
    location loc;
    if (!store_.locate(pkg, loc))
        return fail(status::invalid);
    // A package that was never loaded here can still be committed; then only the staged changes
    // count.
    auto it = loaded_.find(loc.save);
    std::vector<change> none;
    uci::package result;
    std::string err;
    status st = store_.commit(loc, it != loaded_.end() ? it->second.held : none, result, err);
    if (st != status::ok)
        return fail(st, err);
    if (it != loaded_.end()) {
        it->second.held.clear();
        it->second.pkg = std::move(result);
    }
    return last_ = status::ok;
}

}  // namespace simuci
