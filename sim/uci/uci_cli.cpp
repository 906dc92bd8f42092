// uci: the router's UCI command-line tool over the sim store. Defaults come
// from $VN_SYSROOT (config folder etc/config, staged changes in tmp/.uci);
// paths on the command line are used as given.
#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/uci/cli_ref.h"
#include "sim/uci/session.h"
#include "sim/uci/syntax.h"

namespace {

using simuci::change;
using simuci::status;

// Differs from the 1 that fail() returns, so a script can tell a malformed call from a command
// that failed.
constexpr int usage_exit = 255;

int usage() {
    fputs("Usage: uci [-q] [-X] [-c <confdir>] [-P <savedir>] <command> [<arguments>]\n"
          "Commands:\n"
          "\tget      <config>.<section>[.<option>]\n"
          "\tset      <config>.<section>[.<option>]=<value>\n"
          "\tdelete   <config>.<section>[.<option>]\n"
          "\tadd      <config> <section-type>\n"
          "\tadd_list <config>.<section>.<option>=<value>\n"
          "\tdel_list <config>.<section>.<option>=<value>\n"
          "\tcommit   [<config>]\n"
          "\tshow     [<config>[.<section>[.<option>]]]\n"
          "\texport   [<config>]\n"
          "\tchanges  [<config>]\n"
          "\trevert   <config>[.<section>[.<option>]]\n",
          stderr);
    return usage_exit;
}

// Runs one command on a session. The command methods return the process exit status: 0 on success,
// 1 once a failure has been reported through fail().
class tool {
public:
    tool(simuci::store st, bool quiet, bool names) : s_(std::move(st)), quiet_(quiet), names_(names) {}

    int run(const std::string &cmd, const std::vector<std::string> &args);

private:
    // Quiet mode drops the message but not the status, so scripts running with -q still see the
    // failure.
    int fail(const std::string &text) {
        if (!quiet_)
            fprintf(stderr, "uci: %s\n", text.c_str());
        return 1;
    }
    int fail(status st) { return fail(simuci::status_text(st)); }
    // Reports the session's own error text, so call it right after the session call that failed.
    int fail_session() { return fail(s_.error()); }

    // Loads r.pkg and resolves "@type[N]"; nullptr after reporting.
    const uci::package *open(simuci::ref &r, int &rc);
    // The commands that take a reference split it first and answer a malformed one with "invalid"
    // before touching any package.
    int get(const std::string &arg);
    int edit(const std::string &arg, change::kind what);
    int add(const std::string &pkg, const std::string &type);
    int commit(const std::vector<std::string> &args);
    int show(const std::vector<std::string> &args);
    int show_package(const uci::package &pkg, const std::string &sec, const std::string &opt);
    int export_packages(const std::vector<std::string> &args);
    int changes(const std::vector<std::string> &args);
    int revert(const std::string &arg);

    simuci::session s_;
    bool quiet_;
    // Passed to shown_name() when show builds its keys; the other commands do not use it.
    bool names_;
};

// Joins the values with single spaces. For a list holding "a b" and "c", get prints 'a b' c and
// show prints 'a b' 'c'. A single option value "a b" comes out of get without quotes.
std::string shown_values(const uci::option &o, bool for_get) {
    std::string out;
    for (const std::string &v : o.values) {
        if (!out.empty())
            out += ' ';
        // An empty value counts as blank, so get prints an empty list element as ''. Without that
        // the element would vanish from the output, and the test above would miss its separator.
        bool blank = v.empty();
        for (char c : v)
            blank = blank || std::isspace(static_cast<unsigned char>(c));
        // get prints a plain value as it is, as the router's tool does;
        // only list values with blanks are quoted, to keep them apart.
        out += for_get && (!blank || !o.is_list) ? v : simuci::quote(v);
    }
    return out;
}

// Writes rc only on failure, so callers start it at 0 and return it when they get nullptr. On
// success r.sec has been through resolve_section() and can be looked up in the package.
const uci::package *tool::open(simuci::ref &r, int &rc) {
    const uci::package *pkg = s_.load(r.pkg);
    if (!pkg) {
        rc = fail_session();
        return nullptr;
    }
    status st = simuci::resolve_section(*pkg, r.sec);
    if (st != status::ok) {
        rc = fail(st);
        return nullptr;
    }
    return pkg;
}

int tool::get(const std::string &arg) {
    simuci::ref r;
    if (!simuci::split_ref(arg, false, r))
        return fail(status::invalid);
    int rc = 0;
    const uci::package *pkg = open(r, rc);
    if (!pkg)
        return rc;
    // Checked after open(), so a package that cannot be loaded is reported as such even when the
    // section is missing from the argument too.
    if (r.sec.empty())
        return fail(status::invalid);
    const uci::section *s = pkg->find(r.sec);
    if (!s)
        return fail(status::not_found);
    // A reference without an option asks for the section itself, and the answer is its type.
    if (r.opt.empty()) {
        printf("%s\n", s->type.c_str());
        return 0;
    }
    const uci::option *o = s->find(r.opt);
    if (!o)
        return fail(status::not_found);
    printf("%s\n", shown_values(*o, true).c_str());
    return 0;
}

// Shared by set, delete, add_list and del_list. Delete must come without a value and the others
// with one. Set and delete accept a bare section, while the two list commands also need an option.
int tool::edit(const std::string &arg, change::kind what) {
    simuci::ref r;
    bool with_value = what != change::remove;
    if (!simuci::split_ref(arg, with_value, r) || r.sec.empty() || r.has_value != with_value ||
        (what != change::set && what != change::remove && r.opt.empty()))
        return fail(status::invalid);
    int rc = 0;
    // The package pointer is not needed here; the call proves that the package loads and turns
    // "@type[N]" into the section name that goes into the change.
    if (!open(r, rc))
        return rc;
    // The session ends with this process, so an edit that is not saved would be lost. A failed
    // edit skips the save, and either failure is reported from the session.
    if (s_.edit(r.pkg, {what, r.sec, r.opt, r.value}) != status::ok ||
        s_.save(r.pkg) != status::ok)
        return fail_session();
    return 0;
}

int tool::add(const std::string &pkg, const std::string &type) {
    std::string name;
    // The name is printed only after the save has succeeded, so a script that captures it never
    // gets the name of a section that was not saved.
    if (s_.add_section(pkg, type, name) != status::ok || s_.save(pkg) != status::ok)
        return fail_session();
    printf("%s\n", name.c_str());
    return 0;
}

// Without an argument it takes every package that has staged changes. A failure does not stop the
// loop: the remaining packages are still committed, and the exit status stays 1.
int tool::commit(const std::vector<std::string> &args) {
    std::vector<std::string> pkgs = args.empty() ? s_.files().staged_packages() : args;
    int rc = 0;
    for (const std::string &p : pkgs)
        if (s_.commit(p) != status::ok)
            rc = fail_session();
    return rc;
}

// opt may be given only together with sec, because the option lookup goes through the section
// found for sec. Both are checked before anything is printed, so a failed lookup leaves stdout
// empty.
int tool::show_package(const uci::package &pkg, const std::string &sec, const std::string &opt) {
    const uci::section *only = sec.empty() ? nullptr : pkg.find(sec);
    if ((!sec.empty() && !only) || (!opt.empty() && !only->find(opt)))
        return fail(status::not_found);
    for (const uci::section &s : pkg.sections) {
        // Compares addresses, not names: find() returned a pointer into this same package.
        if (only && &s != only)
            continue;
        std::string key = pkg.name + "." + simuci::shown_name(pkg, s, names_);
        // The "=type" line belongs to the section view; when one option was asked for, only that
        // option's line is printed.
        if (opt.empty())
            printf("%s=%s\n", key.c_str(), s.type.c_str());
        for (const uci::option &o : s.options)
            if (opt.empty() || o.name == opt)
                printf("%s.%s=%s\n", key.c_str(), o.name.c_str(), shown_values(o, false).c_str());
    }
    return 0;
}

int tool::show(const std::vector<std::string> &args) {
    if (args.empty()) {
        int rc = 0;
        for (const std::string &name : s_.files().packages()) {
            const uci::package *pkg = s_.load(name);
            // show_package() has already reported its own failure, so only a failed load needs a
            // message here. The loop then goes on with the next package.
            if (!pkg || show_package(*pkg, "", "") != 0)
                rc = pkg ? 1 : fail_session();
        }
        return rc;
    }
    simuci::ref r;
    if (!simuci::split_ref(args[0], false, r))
        return fail(status::invalid);
    int rc = 0;
    const uci::package *pkg = open(r, rc);
    // r.sec and r.opt may both be empty here, which prints the whole package.
    return pkg ? show_package(*pkg, r.sec, r.opt) : rc;
}

// Each package starts with its "package NAME" line and ends with a blank line, so several can
// follow each other in one output. A package that fails to load is reported and left out, and the
// exit status becomes 1.
int tool::export_packages(const std::vector<std::string> &args) {
    std::vector<std::string> pkgs = args.empty() ? s_.files().packages() : args;
    int rc = 0;
    for (const std::string &name : pkgs) {
        const uci::package *pkg = s_.load(name);
        if (!pkg) {
            rc = fail_session();
            continue;
        }
        fputs(simuci::format(*pkg, true).c_str(), stdout);
        fputs("\n", stdout);
    }
    return rc;
}

// Asks the store for the staged changes directly and does not load the package through the
// session.
int tool::changes(const std::vector<std::string> &args) {
    std::vector<std::string> pkgs = args.empty() ? s_.files().staged_packages() : args;
    int rc = 0;
    for (const std::string &name : pkgs) {
        simuci::location loc;
        std::vector<change> staged;
        std::string err;
        if (!s_.files().locate(name, loc)) {
            rc = fail(status::invalid);
            continue;
        }
        if (s_.files().staged(loc, staged, err) != status::ok) {
            rc = fail(err);
            continue;
        }
        // Lines carry loc.name, the file's base name, so a package given by absolute path is not
        // listed under that path.
        for (const change &c : staged)
            printf("%s\n", simuci::change_text(loc.name, c).c_str());
    }
    return rc;
}

int tool::revert(const std::string &arg) {
    simuci::ref r;
    simuci::location loc;
    if (!simuci::split_ref(arg, false, r) || !s_.files().locate(r.pkg, loc))
        return fail(status::invalid);
    // Only an "@type[N]" reference needs the package loaded, to learn which section it means. A
    // plain name goes to the store as it is, so reverting by name does not depend on the session
    // loading the package.
    if (!r.sec.empty() && r.sec[0] == '@') {
        int rc = 0;
        if (!open(r, rc))
            return rc;
    }
    std::string err;
    if (s_.files().revert(loc, r.sec, r.opt, err) != status::ok)
        return fail(err);
    return 0;
}

// The argument count is part of each match, so a known command with the wrong number of arguments
// falls through to the usage text, just like an unknown command.
int tool::run(const std::string &cmd, const std::vector<std::string> &args) {
    size_t n = args.size();
    if (cmd == "get" && n == 1)
        return get(args[0]);
    if (cmd == "set" && n == 1)
        return edit(args[0], change::set);
    if (cmd == "delete" && n == 1)
        return edit(args[0], change::remove);
    if (cmd == "add_list" && n == 1)
        return edit(args[0], change::add_list);
    if (cmd == "del_list" && n == 1)
        return edit(args[0], change::del_list);
    if (cmd == "add" && n == 2)
        return add(args[0], args[1]);
    if (cmd == "commit" && n <= 1)
        return commit(args);
    if (cmd == "show" && n <= 1)
        return show(args);
    if (cmd == "export" && n <= 1)
        return export_packages(args);
    if (cmd == "changes" && n <= 1)
        return changes(args);
    if (cmd == "revert" && n == 1)
        return revert(args[0]);
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    bool quiet = false, names = false;
    // Built only to learn the default folders; the store the tool works on is made after the
    // options are read.
    simuci::store defaults;
    std::string config_dir = defaults.config_dir(), save_dir;
    int c;
    // The leading '+' makes glibc's getopt stop at the first word that is not an option. In "uci
    // get -q" the -q therefore stays an argument of get instead of switching on quiet mode.
    while ((c = getopt(argc, argv, "+qXc:P:")) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'X':
            names = true;
            break;
        case 'c':
            config_dir = optarg;
            break;
        case 'P':
            save_dir = optarg;
            break;
        default:
            return usage();
        }
    }
    // Guarantees that argv[optind] is the command, which also keeps the start of the argument
    // range below within argv.
    if (optind >= argc)
        return usage();
    // The folders are independent: -c alone still stages changes in the default save folder.
    simuci::store st(config_dir, save_dir.empty() ? defaults.save_dir() : save_dir);
    std::vector<std::string> args(argv + optind + 1, argv + argc);
    return tool(std::move(st), quiet, names).run(argv[optind], args);
}
