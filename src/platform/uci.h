// UCI port: packages in the router's UCI format, one context per use
// (no UCI state is shared between threads).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace uci {

struct option {
    std::string name;
    bool is_list = false;
    std::vector<std::string> values;  // exactly one for a plain option
};

struct section {
    std::string type;
    std::string name;  // generated ("cfg" + hex digits) for anonymous sections
    bool anonymous = false;
    std::vector<option> options;  // file order

    const option *find(const std::string &opt) const;
    // The value of a plain option; nullptr when missing or a list.
    const std::string *get(const std::string &opt) const;
};

struct package {
    std::string name;
    std::vector<section> sections;  // file order

    const section *find(const std::string &name) const;
};

class context {
public:
    context();
    ~context();
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    // A package by name from the config folder, or a config file by absolute
    // path (used as given), with staged changes applied. nullptr on failure;
    // error() then says why ("Parse error (...) at line N, byte M", ...).
    const package *load(const std::string &name_or_path);
    const std::string &error() const;

    // Changes to a package (loaded on first use), held by this context until
    // save() stages them or commit() writes them. Setting an existing option
    // or section to "" deletes it. 0 on success, -1 otherwise (see error()).
    int set(const std::string &pkg, const std::string &sec, const std::string &opt,
            const std::string &value);
    int set_section(const std::string &pkg, const std::string &sec, const std::string &type);
    int add_section(const std::string &pkg, const std::string &type, std::string *name_out);
    int del(const std::string &pkg, const std::string &sec, const std::string &opt = "");
    int add_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                 const std::string &value);
    int del_list(const std::string &pkg, const std::string &sec, const std::string &opt,
                 const std::string &value);
    int save(const std::string &pkg);
    // Staged and held changes go to the package file (temporary file, sync,
    // rename); the staged changes are then emptied.
    int commit(const std::string &pkg);
    // Discards the package's staged changes and those this context holds,
    // as "uci revert PACKAGE" does; the file is left as it is. *discarded
    // (when given) tells whether any were staged. 0, or -1 (see error()).
    int revert(const std::string &pkg, bool *discarded = nullptr);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace uci
