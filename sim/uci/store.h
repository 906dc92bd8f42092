// The UCI file store: package files in a config folder, staged changes in a
// save folder shared by every process of a node, commits that replace a
// package file atomically. A lock file in the save folder orders readers and
// writers across processes.
#pragma once

#include <string>
#include <vector>

#include "platform/uci.h"
#include "sim/uci/change.h"

namespace simuci {

// Where a package lives.
struct location {
    std::string name;  // shown in "uci show" and "uci export": the file's base name
    std::string file;
    std::string save;  // its staged-change file
};

class store {
public:
    // $VN_SYSROOT/etc/config and $VN_SYSROOT/tmp/.uci.
    store();
    store(std::string config_dir, std::string save_dir);

    const std::string &config_dir() const { return config_dir_; }
    const std::string &save_dir() const { return save_dir_; }

    // A package name (letters, digits, '_', '-') in the config folder, or a
    // config file by absolute path, used as given.
    bool locate(const std::string &name_or_path, location &loc) const;

    // The file with its staged changes applied. On failure err says why
    // ("Parse error (...) at line N, byte M in FILE" and the like).
    status load(const location &loc, uci::package &pkg, std::string &err) const;
    status stage(const location &loc, const std::vector<change> &changes, std::string &err) const;
    status staged(const location &loc, std::vector<change> &changes, std::string &err) const;
    // Writes the file with its staged changes and then held applied, and
    // empties the staged changes; pkg receives the result. Nothing is written
    // when there is nothing to apply.
    status commit(const location &loc, const std::vector<change> &held, uci::package &pkg,
                  std::string &err) const;
    // Drops the staged changes of the package, or of one section or option.
    status revert(const location &loc, const std::string &sec, const std::string &opt,
                  std::string &err) const;

    // Package names in the config folder, sorted.
    std::vector<std::string> packages() const;
    // Names and paths of the packages with staged changes, sorted.
    std::vector<std::string> staged_packages() const;

private:
    status read_package(const location &loc, uci::package &pkg, std::string &err) const;
    std::string lock_path() const { return save_dir_ + "/.lock"; }
    status open_save_dir(std::string &err) const;

    std::string config_dir_;
    std::string save_dir_;
};

}  // namespace simuci
