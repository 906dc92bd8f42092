// UCI port over the sim store (sim/uci): each context is one store session.
#include "platform/uci.h"

#include "sim/uci/session.h"

namespace uci {

using simuci::change;
using simuci::status;

// Each context owns its session by value, so changes not yet saved and the last error text end
// with the context. Keeping it behind the header's pointer leaves the store's types out of
// platform/uci.h.
struct context::impl {
    simuci::session s;
};

namespace {

// Folds every failure into -1, so the kind of failure is lost here; a caller that wants the reason
// has to read error().
int result(status st) { return st == status::ok ? 0 : -1; }

}  // namespace

context::context() : impl_(std::make_unique<impl>()) {}
// Defined here, not in the header, because unique_ptr can only destroy impl where the type is
// complete.
context::~context() = default;

const package *context::load(const std::string &name_or_path) { return impl_->s.load(name_or_path); }

const std::string &context::error() const { return impl_->s.error(); }

int context::set(const std::string &pkg, const std::string &sec, const std::string &opt,
                 const std::string &value) {
    return result(impl_->s.edit(pkg, {change::set, sec, opt, value}));
}

int context::set_section(const std::string &pkg, const std::string &sec, const std::string &type) {
    // The section type travels in the value field of the same kind of change that set() uses for
    // an option.
    return result(impl_->s.edit(pkg, {change::set, sec, "", type}));
}

int context::add_section(const std::string &pkg, const std::string &type, std::string *name_out) {
    std::string name;
    status st = impl_->s.add_section(pkg, type, name);
    // name_out may be null, and on failure it is left as the caller had it.
    if (st == status::ok && name_out)
        *name_out = name;
    return result(st);
}

int context::del(const std::string &pkg, const std::string &sec, const std::string &opt) {
    return result(impl_->s.edit(pkg, {change::remove, sec, opt, ""}));
}

int context::add_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                      const std::string &value) {
    return result(impl_->s.edit(pkg, {change::add_list, sec, opt, value}));
}

int context::del_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                      const std::string &value) {
    return result(impl_->s.edit(pkg, {change::del_list, sec, opt, value}));
}

int context::save(const std::string &pkg) { return result(impl_->s.save(pkg)); }

int context::commit(const std::string &pkg) { return result(impl_->s.commit(pkg)); }

}  // namespace uci
