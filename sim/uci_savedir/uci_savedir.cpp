// Preloaded into a node's `uci` CLI. libuci replays staged changes from
// every folder of a context's delta path, and a new context always starts
// with /tmp/.uci, where the host (and anything else run without a save
// folder) stages its changes. This drops that entry from every new context,
// so the save folder the node's wrapper gives with -t is the only one read.
// It needs nothing of the C++ runtime (no guarded statics, no exceptions),
// so the CLI, which runs for every uci call, does not load libstdc++.
#include <dlfcn.h>

#include "platform/openwrt/uci_delta_path.h"

extern "C" struct uci_context *uci_alloc_context(void) {
    using alloc_fn = struct uci_context *(*)();
    const alloc_fn next = reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "uci_alloc_context"));
    struct uci_context *ctx = next ? next() : nullptr;
    if (!ctx)
        return nullptr;
    uci_drop_delta_paths_except(ctx, nullptr);
    return ctx;
}
