// libuci replays staged changes from every folder of a context's delta path,
// and a new context always starts with /tmp/.uci, where the host (and
// anything run without a save folder of its own) stages its changes. A node
// reads only its own save folder, so every other entry is dropped. There is
// no call to drop a path: the element is unlinked and freed here (libuci
// allocates element and name with malloc).
#pragma once

#include <cstdlib>
#include <cstring>

extern "C" {
#include <uci.h>
}

// Drops every delta path entry but keep (nullptr: every entry).
inline void uci_drop_delta_paths_except(uci_context *ctx, const char *keep) {
    uci_element *e, *tmp;
    uci_foreach_element_safe(&ctx->delta_path, tmp, e) {
        if (keep && strcmp(e->name, keep) == 0)
            continue;
        e->list.prev->next = e->list.next;
        e->list.next->prev = e->list.prev;
        free(e->name);
        free(e);
    }
}
