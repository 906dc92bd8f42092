// The file mirror: every file of the CAP's "/tmp/mesh_sys_config" is kept in
// the same folder of each RE ("mesh_sys_config" carries the whole set).
#pragma once

#include <cstddef>

struct json_object;
struct mqtt_client;

// The mirrored folder (a platform path).
inline constexpr char MESH_SYS_CONFIG_DIR[] = "/tmp/mesh_sys_config";

// What one file set may carry; a larger one is neither sent nor written. It
// lives in RAM on every node.
inline constexpr size_t MESH_SYS_CONFIG_MAX_FILES = 64;
inline constexpr size_t MESH_SYS_CONFIG_MAX_BYTES = size_t(1) << 20;

// The file set's sender answers the other way round from the other senders.
enum : int { CONFIG_PUBLISH_SENT = 0, CONFIG_PUBLISH_NOT_SENT = 1 };
// CAP -> "RE/<ip>", or RE/ALL when ip is null: the folder's files as
// {"method":"mesh_sys_config","files":[{"file","content"},...]}.
// CONFIG_PUBLISH_SENT when the library accepted it, else
// CONFIG_PUBLISH_NOT_SENT.
int mqtt_publish_config(mqtt_client *client, const char *ip);

// RE: writes the changed files of the set, deletes the files it no longer
// names, and announces each change to the service manager. 0, or -1 when the
// folder cannot be had, files is not an array or the set is over the bounds
// (then nothing is written or deleted).
int re_handle_config_sync(json_object *files);
