/*
 * Maps package names to files and guards the two places where a package lives: the configuration
 * file and a save file of staged changes. load overlays the second on the first, stage appends to
 * the save file, commit folds it into the configuration file, and revert drops lines from it.
 * Readers take a shared lock and writers an exclusive one on a single lock file, so a commit
 * cannot slip between the two reads of a load.
 */
#include "sim/uci/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/uci/files.h"
#include "sim/uci/syntax.h"

namespace simuci {

namespace {

// Trailing slashes go, so that appending "/etc/config" gives no double slash; an unset variable
// and "/" both give an empty prefix.
std::string sysroot() {
    const char *root = getenv("VN_SYSROOT");
    std::string r(root ? root : "");
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

// Save-file names of packages given by path: '/' and '%' written as %2F and
// %25, so they never meet a package name.
std::string encode_path(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// Skipping the whole code matters: %252F gives '%' for %25 and then copies 2F as it stands,
// restoring the original %2F and not a slash.
std::string decode_path(const std::string &key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key.compare(i, 3, "%2F") == 0) {
            out += '/';
            i += 2;
        } else if (key.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

status io_error(std::string &err, int e, const std::string &what) {
    err = std::string("I/O error (") + strerror(e) + ") in " + what;
    return status::io;
}

// A folder that cannot be opened counts as empty. Names are sorted because readdir promises no
// order, and stat follows links, so a link to a regular file is listed.
std::vector<std::string> folder_names(const std::string &dir, bool (*keep)(const std::string &)) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (keep(name) && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool is_package_name(const std::string &name) { return valid_package_name(name); }
// Keys of packages given by path start with %2F because the path starts with '/'.
bool is_save_name(const std::string &name) {
    return valid_package_name(name) || name.compare(0, 3, "%2F") == 0;
}

}  // namespace

store::store() : store(sysroot() + "/etc/config", sysroot() + "/tmp/.uci") {}

store::store(std::string config_dir, std::string save_dir)
    : config_dir_(std::move(config_dir)), save_dir_(std::move(save_dir)) {}

// With the folder /etc/config, "/etc/config/network" and "network" give the same location and so
// share staged changes. Another path such as /tmp/net keeps its own file and gets the save name
// %2Ftmp%2Fnet.
bool store::locate(const std::string &name_or_path, location &loc) const {
    const std::string &s = name_or_path;
    if (!s.empty() && s[0] == '/') {
        size_t slash = s.rfind('/');
        std::string base = s.substr(slash + 1);
        if (base.empty())
            return false;
        // A path into the config folder is that package, staged changes included.
        if (s.substr(0, slash) == config_dir_ && valid_package_name(base))
            return locate(base, loc);
        loc = {base, s, save_dir_ + "/" + encode_path(s)};
        return true;
    }
    if (!valid_package_name(s))
        return false;
    loc = {s, config_dir_ + "/" + s, save_dir_ + "/" + s};
    return true;
}

status store::read_package(const location &loc, uci::package &pkg, std::string &err) const {
    std::string text;
    if (int e = read_whole(loc.file, text)) {
        if (e == ENOENT || e == ENOTDIR) {
            err = status_text(status::not_found);
            return status::not_found;
        }
        return io_error(err, e, loc.file);
    }
    // Starts from an empty package, so nothing of the caller's earlier content mixes with the
    // parsed text.
    pkg = uci::package();
    pkg.name = loc.name;
    parse_error pe;
    if (!parse(text, pkg, pe)) {
        err = "Parse error (" + pe.reason + ") at line " + std::to_string(pe.line) + ", byte " +
              std::to_string(pe.byte) + " in " + loc.file;
        return status::parse;
    }
    return status::ok;
}

status store::open_save_dir(std::string &err) const {
    if (int e = make_dirs(save_dir_, 0700))
        return io_error(err, e, save_dir_);
    return status::ok;
}

status store::load(const location &loc, uci::package &pkg, std::string &err) const {
    // Without a save folder nothing is staged and there is no one to wait for.
    file_lock lock(lock_path(), file_lock::shared);
    status st = read_package(loc, pkg, err);
    // Without the lock the plain file content is returned and the save file is not read.
    if (st != status::ok || lock.error())
        return st;
    std::string text;
    // A save file that cannot be read counts as nothing staged, and a change that does not fit the
    // package is passed over.
    if (read_whole(loc.save, text) == 0)
        for (const change &c : read_changes(text))
            apply(pkg, c);
    return status::ok;
}

status store::staged(const location &loc, std::vector<change> &changes, std::string &err) const {
    file_lock lock(lock_path(), file_lock::shared);
    std::string text;
    // A lock that cannot be opened leaves text empty, which gives an empty list and status ok.
    int e = lock.error() ? 0 : read_whole(loc.save, text);
    if (e && e != ENOENT)
        return io_error(err, e, loc.save);
    changes = read_changes(text);
    return status::ok;
}

status store::stage(const location &loc, const std::vector<change> &changes, std::string &err) const {
    // Returns before the save folder is created, so saving nothing leaves no trace on disk.
    if (changes.empty())
        return status::ok;
    if (open_save_dir(err) != status::ok)
        return status::io;
    // Keeps the append from landing in a save file that a commit has already read and is about to
    // delete.
    file_lock lock(lock_path(), file_lock::exclusive);
    if (lock.error())
        return io_error(err, lock.error(), lock_path());
    std::string lines;
    for (const change &c : changes)
        lines += save_line(c);
    if (int e = append_file(loc.save, lines))
        return io_error(err, e, loc.save);
    return status::ok;
}

// The lock is held from the first read to the last, so changes staged by other processes are
// either included or wait until the commit is done. The caller's held list is left as it is; the
// session clears its own copy.
status store::commit(const location &loc, const std::vector<change> &held, uci::package &pkg,
                     std::string &err) const {
    if (open_save_dir(err) != status::ok)
        return status::io;
    file_lock lock(lock_path(), file_lock::exclusive);
    if (lock.error())
        return io_error(err, lock.error(), lock_path());
    status st = read_package(loc, pkg, err);
    if (st != status::ok)
        return st;
    std::string text;
    int e = read_whole(loc.save, text);
    if (e && e != ENOENT)
        return io_error(err, e, loc.save);
    std::vector<change> changes = read_changes(text);
    // With nothing to apply the configuration file is not rewritten, and pkg holds what was just
    // read.
    if (changes.empty() && held.empty())
        return status::ok;
    // Staged changes come first and the caller's held ones after them, so the held ones win where
    // both set the same option.
    for (const change &c : changes)
        apply(pkg, c);
    for (const change &c : held)
        apply(pkg, c);
    // The new file must be in place before the save file goes. If the commit stops between the two
    // steps, the changes are still staged and not lost.
    if (int e2 = replace_file(loc.file, format(pkg, false), 0644))
        return io_error(err, e2, loc.file);
    if (unlink(loc.save.c_str()) != 0 && errno != ENOENT)
        return io_error(err, errno, loc.save);
    // Generated names follow the written content, as on the next load.
    return read_package(loc, pkg, err);
}

status store::revert(const location &loc, const std::string &sec, const std::string &opt,
                     std::string &err) const {
    file_lock lock(lock_path(), file_lock::exclusive);
    // Opening creates a missing lock file, so ENOENT means that the folder itself is missing and
    // nothing can be staged.
    if (lock.error() == ENOENT)
        return status::ok;
    if (lock.error())
        return io_error(err, lock.error(), lock_path());
    // No section given means dropping every staged change of the package.
    if (sec.empty()) {
        if (unlink(loc.save.c_str()) != 0 && errno != ENOENT)
            return io_error(err, errno, loc.save);
        return status::ok;
    }
    std::string text;
    if (read_whole(loc.save, text) != 0)
        return status::ok;
    std::string kept;
    // With lan and dns, a line for lan.dns is dropped and one for lan.ipaddr kept; with lan alone
    // both go, as do changes to the section itself. Lines that read_changes skips are not written
    // back.
    for (const change &c : read_changes(text))
        if (c.sec != sec || (!opt.empty() && c.opt != opt))
            kept += save_line(c);
    if (int e = replace_file(loc.save, kept, 0600))
        return io_error(err, e, loc.save);
    return status::ok;
}

std::vector<std::string> store::packages() const { return folder_names(config_dir_, is_package_name); }

std::vector<std::string> store::staged_packages() const {
    std::vector<std::string> out;
    // Only encoded paths start with '%', so the first byte tells whether a key needs decoding.
    for (const std::string &key : folder_names(save_dir_, is_save_name))
        out.push_back(key[0] == '%' ? decode_path(key) : key);
    return out;
}

}  // namespace simuci
