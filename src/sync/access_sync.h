// Access-control list sync: the CAP sends its MAC filter policy and list as
// "access"; an RE applies them to its access-point interfaces and reloads
// the MAC filters when they differ from what the interfaces carry.
#pragma once

struct feature;
struct mqtt_client;
struct mqtt_inbound;
namespace loop {
struct process;
}

// This node's digest of its MAC access lists.
struct access_sync_record {
    char access_md5[33];
};
extern access_sync_record access_sync_state;

// CAP: the access text to "RE/<ip>", or to "RE/ALL" when ip is null. 1 when
// the library accepted the message, else 0.
int mqtt_publish_access(mqtt_client *client, const char *ip);

// RE: writes level/auth, rewrites the MAC filters when they differ and
// starts the reload script. Always 0.
int re_whc_access(const char *payload);

// True when some considered interface of package wireless carries another
// filter or another set of MACs than policy/list ask for (order does not
// matter); false when they all agree or wireless cannot be loaded.
bool checkMacList(int policy, const char *list);
// Every considered interface: filter "disabled", no maclist.
void delMacList();
// Every considered interface: the filter for policy and, where it may carry
// one, the list. Nothing when list is null.
void setMacList(int policy, const char *list);

// devicelist.settings.level / .auth as decimal text, committed: 0, or -1.
int uci_set_devicelist_level(int value);
int uci_set_devicelist_auth(int value);

// Completion of the reload worker: a failed script rolls access_md5 back.
void whc_access_task_complete(loop::process *p, int status);

// Dispatch step before re_whc_access: on mesh version 2 and later access_md5
// is the short digest of the payload as received.
void mqtt_step_access_md5(mqtt_inbound &m);

// The RE's "access" row.
extern const feature access_sync_feature;
