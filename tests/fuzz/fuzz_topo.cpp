// Topology texts and received tables from outside: any bytes must give a
// record or a refusal, and a received table never grows past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/topo_table.h"
#include "base/log.h"
#include "base/msg.h"
#include "topo/neighbor_sync.h"
#include "topo/topo_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        log_mode_set(LOG_MODE_STDERR);
        log_level_set(0);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    topo_info rec{};
    parse_topo_info(text.c_str(), &rec, static_cast<int>(size & 1));
    if (rec.lan_mac[sizeof rec.lan_mac - 1] || rec.router_name[sizeof rec.router_name - 1] ||
        rec.ssid_5gh[sizeof rec.ssid_5gh - 1] || rec.link_type > 4)
        __builtin_trap();
    // The same bytes as a table: the own record is what the text said.
    cfg.product = 1;  // no roaming daemon to call
    local_topo = rec;
    msg::json_ptr table = msg::parse(text.c_str());
    re_handle_topo_sync_request(table.get());
    if (mesh_topo.neighbor_count > neighbor_table_size)
        __builtin_trap();
    return 0;
}
