// Lookups of the UCI port's records.
#include "platform/uci.h"

namespace uci {

// The first match wins if names repeat. The pointer is valid only until the options vector
// changes.
const option *section::find(const std::string &opt) const {
    for (const option &o : options)
        if (o.name == opt)
            return &o;
    return nullptr;
}

// A null result means a missing option, a list or an option without values; callers that must tell
// them apart need find.
const std::string *section::get(const std::string &opt) const {
    const option *o = find(opt);
    if (!o || o->is_list || o->values.empty())
        return nullptr;
    return &o->values.front();
}

const section *package::find(const std::string &sec) const {
    for (const section &s : sections)
        if (s.name == sec)
            return &s;
    return nullptr;
}

}  // namespace uci
