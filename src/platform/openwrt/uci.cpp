// UCI port over libuci: each context is one uci_context, with the node's
// config, override and save folders.
#include "platform/uci.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

extern "C" {
#include <uci.h>
}

#include "base/paths.h"
#include "platform/openwrt/uci_delta_path.h"

namespace uci {

struct context::impl {
    uci_context *ctx = nullptr;
    std::string err;
    std::map<std::string, package> loaded;  // what load() last returned, by package name

    uci_package *open(const std::string &name_or_path);
    int fail(int code);
    int fail_from_ctx();
    package &snapshot(uci_package *p);
    int list_change(const std::string &pkg, const std::string &sec, const std::string &opt, const std::string &value,
                    bool add);
};

namespace {

const char *error_text(int code) {
    switch (code) {
    case UCI_OK: return "Success";
    case UCI_ERR_MEM: return "Out of memory";
    case UCI_ERR_INVAL: return "Invalid argument";
    case UCI_ERR_NOTFOUND: return "Entry not found";
    case UCI_ERR_IO: return "I/O error";
    case UCI_ERR_PARSE: return "Parse error";
    case UCI_ERR_DUPLICATE: return "Duplicate entry";
    default: return "Unknown error";
    }
}

// The name libuci gives a package: a path's last part.
std::string package_name(const std::string &name_or_path) {
    if (name_or_path.empty() || (name_or_path[0] != '/' && name_or_path[0] != '.'))
        return name_or_path;
    size_t slash = name_or_path.rfind('/');
    return slash == std::string::npos ? name_or_path : name_or_path.substr(slash + 1);
}

// libuci creates the save folder itself, but not the folders above it, which
// a node root may lack.
void make_parents(const std::string &path) {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        mkdir(path.substr(0, pos).c_str(), 0755);
}

}  // namespace

const option *section::find(const std::string &opt) const {
    for (const option &o : options)
        if (o.name == opt)
            return &o;
    return nullptr;
}

const std::string *section::get(const std::string &opt) const {
    const option *o = find(opt);
    return o && !o->is_list && !o->values.empty() ? &o->values[0] : nullptr;
}

const section *package::find(const std::string &sec) const {
    for (const section &s : sections)
        if (s.name == sec)
            return &s;
    return nullptr;
}

int context::impl::fail(int code) {
    err = error_text(code);
    return -1;
}

int context::impl::fail_from_ctx() {
    if (ctx->err != UCI_ERR_PARSE)
        return fail(ctx->err);
    // uci_get_errorstr() formats into one static buffer shared by every
    // context: only the loop thread comes here.
    char *text = nullptr;
    uci_get_errorstr(ctx, &text, nullptr);
    err = text ? text : error_text(UCI_ERR_PARSE);
    free(text);
    return -1;
}

// The package as loaded in this context (with the changes it holds), or
// loaded now with the staged changes applied; nullptr with err set.
uci_package *context::impl::open(const std::string &name_or_path) {
    if (!ctx) {
        fail(UCI_ERR_MEM);
        return nullptr;
    }
    if (name_or_path.empty()) {
        fail(UCI_ERR_INVAL);
        return nullptr;
    }
    if (uci_package *p = uci_lookup_package(ctx, package_name(name_or_path).c_str()))
        return p;
    uci_package *p = nullptr;
    if (uci_load(ctx, name_or_path.c_str(), &p) != UCI_OK || !p) {
        fail_from_ctx();
        return nullptr;
    }
    return p;
}

package &context::impl::snapshot(uci_package *p) {
    package &out = loaded[p->e.name];
    out.name = p->e.name;
    out.sections.clear();
    uci_element *se;
    uci_foreach_element(&p->sections, se) {
        uci_section *s = uci_to_section(se);
        section sec;
        sec.type = s->type;
        sec.name = se->name;
        sec.anonymous = s->anonymous;
        uci_element *oe;
        uci_foreach_element(&s->options, oe) {
            uci_option *o = uci_to_option(oe);
            option opt;
            opt.name = oe->name;
            if (o->type == UCI_TYPE_STRING) {
                opt.values.push_back(o->v.string);
            } else {
                opt.is_list = true;
                uci_element *ve;
                uci_foreach_element(&o->v.list, ve) opt.values.push_back(ve->name);
            }
            sec.options.push_back(std::move(opt));
        }
        out.sections.push_back(std::move(sec));
    }
    return out;
}

namespace {

// uci_free_context() frees the config and save folders it was given, but not
// the override folder.
void free_context(uci_context *ctx) {
#ifdef VN_HAVE_UCI_CONF2DIR
    uci_set_conf2dir(ctx, nullptr);
#endif
    uci_free_context(ctx);
}

// A libuci without the override folder reads /etc/config alone.
bool set_override_dir(uci_context *ctx) {
#ifdef VN_HAVE_UCI_CONF2DIR
    return uci_set_conf2dir(ctx, sys_path("/var/run/uci").c_str()) == UCI_OK;
#else
    (void)ctx;
    return true;
#endif
}

}  // namespace

context::context() : impl_(std::make_unique<impl>()) {
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return;
    if (uci_set_confdir(ctx, sys_path("/etc/config").c_str()) != UCI_OK || !set_override_dir(ctx) ||
        uci_set_savedir(ctx, sys_path("/tmp/.uci").c_str()) != UCI_OK) {
        free_context(ctx);
        return;
    }
    uci_drop_delta_paths_except(ctx, ctx->savedir);
    impl_->ctx = ctx;
}

context::~context() {
    if (impl_->ctx)
        free_context(impl_->ctx);
}

const package *context::load(const std::string &name_or_path) {
    // Read afresh, as another context would, unless this one holds changes.
    uci_package *p = impl_->ctx ? uci_lookup_package(impl_->ctx, package_name(name_or_path).c_str()) : nullptr;
    if (p && uci_list_empty(&p->delta))
        uci_unload(impl_->ctx, p);
    p = impl_->open(name_or_path);
    return p ? &impl_->snapshot(p) : nullptr;
}

const std::string &context::error() const { return impl_->err; }

namespace {

// A pointer to pkg.sec[.opt] in p; found tells whether the entry exists.
struct entry {
    uci_ptr ptr = {};
    bool section_found = false;
    bool found = false;
};

int look_up(uci_context *ctx, uci_package *p, const std::string &sec, const std::string &opt, const char *value,
            entry &e) {
    e.ptr.p = p;
    e.ptr.package = p->e.name;
    e.ptr.section = sec.c_str();
    e.ptr.option = opt.empty() ? nullptr : opt.c_str();
    e.ptr.value = value;
    if (uci_lookup_ptr(ctx, &e.ptr, nullptr, false) != UCI_OK)
        return -1;
    e.section_found = e.ptr.s != nullptr;
    e.found = (e.ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0;
    return 0;
}

}  // namespace

int context::set(const std::string &pkg, const std::string &sec, const std::string &opt, const std::string &value) {
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    entry e;
    if (look_up(impl_->ctx, p, sec, opt, value.c_str(), e) != 0)
        return impl_->fail_from_ctx();
    if (!opt.empty() && !e.section_found && !value.empty())
        return impl_->fail(UCI_ERR_NOTFOUND);
    return uci_set(impl_->ctx, &e.ptr) == UCI_OK ? 0 : impl_->fail_from_ctx();
}

int context::set_section(const std::string &pkg, const std::string &sec, const std::string &type) {
    return set(pkg, sec, "", type);
}

int context::add_section(const std::string &pkg, const std::string &type, std::string *name_out) {
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    uci_section *s = nullptr;
    if (uci_add_section(impl_->ctx, p, type.c_str(), &s) != UCI_OK || !s)
        return impl_->fail_from_ctx();
    if (name_out)
        *name_out = s->e.name;
    return 0;
}

int context::del(const std::string &pkg, const std::string &sec, const std::string &opt) {
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    entry e;
    if (look_up(impl_->ctx, p, sec, opt, nullptr, e) != 0)
        return impl_->fail_from_ctx();
    if (!e.found)
        return impl_->fail(UCI_ERR_NOTFOUND);
    return uci_delete(impl_->ctx, &e.ptr) == UCI_OK ? 0 : impl_->fail_from_ctx();
}

// add: the value is appended (the option becomes a list); otherwise every
// occurrence of it is removed from the list.
int context::impl::list_change(const std::string &pkg, const std::string &sec, const std::string &opt,
                               const std::string &value, bool add) {
    uci_package *p = open(pkg);
    if (!p)
        return -1;
    if (opt.empty())
        return fail(UCI_ERR_INVAL);
    entry e;
    if (look_up(ctx, p, sec, opt, value.c_str(), e) != 0)
        return fail_from_ctx();
    if (add ? !e.section_found : !e.found)
        return fail(UCI_ERR_NOTFOUND);
    return (add ? uci_add_list(ctx, &e.ptr) : uci_del_list(ctx, &e.ptr)) == UCI_OK ? 0 : fail_from_ctx();
}

int context::add_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                      const std::string &value) {
    return impl_->list_change(pkg, sec, opt, value, true);
}

int context::del_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                      const std::string &value) {
    return impl_->list_change(pkg, sec, opt, value, false);
}

int context::save(const std::string &pkg) {
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    make_parents(impl_->ctx->savedir);
    return uci_save(impl_->ctx, p) == UCI_OK ? 0 : impl_->fail_from_ctx();
}

int context::commit(const std::string &pkg) {
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    make_parents(impl_->ctx->savedir);
    if (uci_commit(impl_->ctx, &p, false) != UCI_OK)
        return impl_->fail_from_ctx();
    // The next load reads the file afresh, with the names a new context gives.
    uci_unload(impl_->ctx, p);
    return 0;
}

int context::revert(const std::string &pkg, bool *discarded) {
    // Loaded afresh, so that what another process staged since is seen.
    if (uci_package *held = impl_->ctx ? uci_lookup_package(impl_->ctx, package_name(pkg).c_str()) : nullptr)
        uci_unload(impl_->ctx, held);
    uci_package *p = impl_->open(pkg);
    if (!p)
        return -1;
    if (discarded)
        *discarded = !uci_list_empty(&p->saved_delta);
    make_parents(impl_->ctx->savedir);
    uci_ptr ptr = {};
    ptr.p = p;
    ptr.package = p->e.name;
    if (uci_revert(impl_->ctx, &ptr) != UCI_OK)
        return impl_->fail_from_ctx();
    // uci_revert() loads the package again; the next load reads it afresh.
    if (ptr.p)
        uci_unload(impl_->ctx, ptr.p);
    return 0;
}

}  // namespace uci
