#include "ubus/object.h"

#include <algorithm>
#include <cstring>

#include "config/config.h"
#include "base/log.h"

namespace {

constexpr char object_name[] = "vn_info_sync_mqtt";

// The served object and its client: written before the loop thread starts
// or on it, read by the bus handler on the loop thread.
const bus_object *served = nullptr;
mqtt_client *served_client = nullptr;

int serve_call(bus::connection *conn, bus::request *req, const char *method, json_object *msg) {
    if (served && method) {
        for (const bus_method_row *row : served->rows)
            if (strcmp(row->name, method) == 0)
                return row->handler(bus_call{served_client, conn, req, method, msg});
    }
    return bus::STATUS_METHOD_NOT_FOUND;
}

}  // namespace

bool role_object(const feature_table &features, bus_object *out) {
    const bool cap = cfg.is_whc_cap != 0;
    if (!cap && !cfg.is_whc_re)
        return false;
    auto pos = [cap](const bus_method_row *r) { return cap ? r->cap_pos : r->re_pos; };
    out->rows.clear();
    for (const feature *f : features)
        for (const bus_method_row &row : f->bus_methods)
            if (pos(&row) != 0)
                out->rows.push_back(&row);
    std::stable_sort(out->rows.begin(), out->rows.end(),
                     [&pos](const bus_method_row *a, const bus_method_row *b) { return pos(a) < pos(b); });
    out->methods.clear();
    for (size_t i = 0; i < out->rows.size(); ++i) {
        const bus_method_row *row = out->rows[i];
        if (i > 0 && pos(row) == pos(out->rows[i - 1]))
            VN_LOG(LOG_ERR, "bus methods %s and %s claim the same place\n", out->rows[i - 1]->name, row->name);
        out->methods.push_back({row->name, row->policy, row->policy_len, serve_call});
    }
    out->def = {object_name, out->methods.data(), out->methods.size()};
    return true;
}

void serve_object(const bus_object *obj, mqtt_client *client) {
    served = obj;
    served_client = client;
}
