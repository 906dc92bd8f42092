#include "sync/config_mirror.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "core/cmd.h"
#include "base/fd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/paths.h"
#include "mqtt/publish.h"

namespace {

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// A name of the mirror: one plain entry of the folder. Anything else a file
// name may hold is the CAP's choice; the event escapes it.
bool plain_name(const char *name, size_t len) {
    return len > 0 && strlen(name) == len && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           !memchr(name, '/', len);
}

// What an interrupted replace_file() leaves: ".<name>.<pid>.<n>".
bool leftover_temporary(const std::string &name) {
    size_t last = name.rfind('.');
    size_t pid = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
    auto digits = [&](size_t from, size_t to) {
        return to > from && name.find_first_not_of("0123456789", from) >= to;
    };
    return name.size() > 1 && name[0] == '.' && pid != std::string::npos && pid > 1 &&
           digits(pid + 1, last) && digits(last + 1, name.size());
}

enum class read_result { ok, failed, too_long };

// Reads the whole of an open regular file, at most limit bytes.
read_result read_whole(int fd, size_t limit, std::string *out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return read_result::failed;
    if (size_t(st.st_size) > limit)
        return read_result::too_long;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_result::failed;
        if (n == 0)
            return read_result::ok;
        if (out->size() + size_t(n) > limit)
            return read_result::too_long;
        out->append(buf, size_t(n));
    }
}

// The service manager's configuration-change event for one package.
void announce_change(const char *name) {
    msg::json_ptr data(json_object_new_object());
    msg::json_ptr event(json_object_new_object());
    if (!data || !event || json_object_object_add(data.get(), "package", json_object_new_string(name)) != 0 ||
        json_object_object_add(event.get(), "type", json_object_new_string("config.change")) != 0 ||
        json_object_object_add(event.get(), "data", data.release()) != 0) {
        VN_LOG(LOG_ERR, "no memory for the config.change event of %s\n", name);
        return;
    }
    const char *json = json_object_to_json_string_ext(event.get(), JSON_C_TO_STRING_PLAIN);
    if (!json)
        return;
    std::string text(json);
    char *const argv[] = {const_cast<char *>("ubus"), const_cast<char *>("call"), const_cast<char *>("service"),
                          const_cast<char *>("event"), text.data(), nullptr};
    exec_and_wait("ubus", argv);
}

// The file's bytes equal content exactly; false also when it cannot be read.
bool holds(int dirfd, const char *name, const char *content, size_t len) {
    fd_owner f(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string current;
    return f.fd >= 0 && read_whole(f.fd, len, &current) == read_result::ok && current.size() == len &&
           memcmp(current.data(), content, len) == 0;
}

// A string member with its exact length; false when absent or another type.
bool text_member(json_object *o, const char *key, const char **text, size_t *len) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    *text = json_object_get_string(v);
    *len = size_t(json_object_get_string_len(v));
    return true;
}

// Writes one element of the set when it differs from the file. Its name, once
// accepted, joins names: the CAP still has that file, so even an element
// whose content is refused keeps the RE's copy.
void mirror_file(int dirfd, json_object *element, size_t index, std::vector<std::string> *names) {
    json_object *v = nullptr;
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "file", &v))
        return;
    const char *name = nullptr, *content = nullptr;
    size_t name_len = 0, len = 0;
    if (!text_member(element, "file", &name, &name_len) || !plain_name(name, name_len)) {
        VN_LOG(LOG_ERR, "mesh_sys_config: refused the file name of element %d\n", int(index));
        return;
    }
    names->emplace_back(name, name_len);
    if (!json_object_object_get_ex(element, "content", &v))
        return;
    if (!text_member(element, "content", &content, &len)) {
        VN_LOG(LOG_ERR, "mesh_sys_config: refused the content of %s\n", name);
        return;
    }
    if (holds(dirfd, name, content, len))
        return;
    if (int err = replace_file(dirfd, name, content, len, 0600)) {
        VN_LOG(LOG_ERR, "mesh_sys_config: cannot write %s: %s\n", name, strerror(err));
        return;
    }
    announce_change(name);
}

// The set as a whole fits the bounds, else it is refused whole: what is
// counted is every element and every text content, written or not.
bool within_bounds(json_object *files) {
    size_t n = json_object_array_length(files), bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *v = nullptr;
        if (json_object_object_get_ex(json_object_array_get_idx(files, i), "content", &v) &&
            json_object_is_type(v, json_type_string))
            bytes += size_t(json_object_get_string_len(v));
    }
    if (n <= MESH_SYS_CONFIG_MAX_FILES && bytes <= MESH_SYS_CONFIG_MAX_BYTES)
        return true;
    VN_LOG(LOG_ERR, "mesh_sys_config: %d files of %zu bytes refused, the limit is %d files and %d bytes\n", int(n),
           bytes, int(MESH_SYS_CONFIG_MAX_FILES), int(MESH_SYS_CONFIG_MAX_BYTES));
    return false;
}

// Opens the mirrored folder, creating it owner-only; never through a link.
int open_mirror_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Files of a set over the bounds, by name, size and change time up to the one
// that passed them; the CAP says so once per such set, not at every send.
std::string refused_set;

std::string set_mark(int fd, const char *name) {
    struct stat st {};
    fstat(fd, &st);
    return std::string(name) + '\0' + std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + '\0';
}

// Regular files of the folder (not followed through links), in its order.
std::vector<std::string> regular_files(int dirfd) {
    std::vector<std::string> out;
    int fd = dup(dirfd);
    if (fd < 0)
        return out;
    dir_ptr dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return out;
    }
    rewinddir(dir.get());
    while (dirent *e = readdir(dir.get())) {
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.emplace_back(e->d_name);
    }
    return out;
}

}  // namespace

int mqtt_publish_config(mqtt_client *client, const char *ip) {
    msg::json_ptr files(json_object_new_array());
    if (!files)
        return CONFIG_PUBLISH_NOT_SENT;
    const std::string path = sys_path(MESH_SYS_CONFIG_DIR);
    if (dir_ptr dir{opendir(path.c_str())}) {
        int dirfd = ::dirfd(dir.get());
        size_t bytes = 0;
        std::string marks;
        while (dirent *e = readdir(dir.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            fd_owner f(openat(dirfd, e->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            std::string content;
            // Content is kept whole in memory, within the set's bounds.
            read_result r =
                f.fd < 0 ? read_result::failed : read_whole(f.fd, MESH_SYS_CONFIG_MAX_BYTES - bytes, &content);
            if (r == read_result::ok && json_object_array_length(files.get()) == MESH_SYS_CONFIG_MAX_FILES)
                r = read_result::too_long;
            if (f.fd >= 0)
                marks += set_mark(f.fd, e->d_name);
            if (r == read_result::too_long) {
                // Cut short, the set would have every RE delete the rest:
                // it goes only when it can go whole.
                if (marks != refused_set)
                    VN_LOG(LOG_ERR, "mesh_sys_config: the files pass %d files or %d bytes at %s, nothing sent\n",
                           int(MESH_SYS_CONFIG_MAX_FILES), int(MESH_SYS_CONFIG_MAX_BYTES), e->d_name);
                refused_set = std::move(marks);
                return CONFIG_PUBLISH_NOT_SENT;
            }
            if (r != read_result::ok)
                continue;
            bytes += content.size();
            msg::json_ptr entry(json_object_new_object());
            if (!entry ||
                json_object_object_add(entry.get(), "file", json_object_new_string(e->d_name)) != 0 ||
                json_object_object_add(entry.get(), "content",
                                       json_object_new_string_len(content.data(), int(content.size()))) != 0 ||
                json_object_array_add(files.get(), entry.get()) != 0)
                return CONFIG_PUBLISH_NOT_SENT;
            entry.release();
        }
    }
    refused_set.clear();
    msg::json_ptr env(json_object_new_object());
    if (!env || json_object_object_add(env.get(), "method", json_object_new_string("mesh_sys_config")) != 0 ||
        json_object_object_add(env.get(), "files", files.get()) != 0)
        return CONFIG_PUBLISH_NOT_SENT;
    files.release();
    // The files may hold secrets: the message is not logged.
    mqtt_publish_opts opts;
    opts.log_level = MQTT_PUBLISH_SILENT;
    return mqtt_publish_re(client, ip, env.get(), opts) == MQTT_PUBLISH_SENT ? CONFIG_PUBLISH_SENT
                                                                             : CONFIG_PUBLISH_NOT_SENT;
}

int re_handle_config_sync(json_object *files) {
    const std::string path = sys_path(MESH_SYS_CONFIG_DIR);
    fd_owner dir(open_mirror_dir(path));
    if (dir.fd < 0) {
        VN_LOG(LOG_ERR, "mesh_sys_config: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (!json_object_is_type(files, json_type_array)) {
        VN_LOG(LOG_ERR, "mesh_sys_config: files is not an array\n");
        return -1;
    }
    if (!within_bounds(files))
        return -1;
    std::vector<std::string> names;
    for (size_t i = 0, n = json_object_array_length(files); i < n; ++i)
        mirror_file(dir.fd, json_object_array_get_idx(files, i), i, &names);
    for (const std::string &name : regular_files(dir.fd)) {
        bool named = false;
        for (const std::string &kept : names)
            named = named || kept == name;
        if (named)
            continue;
        if (unlinkat(dir.fd, name.c_str(), 0) != 0) {
            VN_LOG(LOG_ERR, "mesh_sys_config: cannot delete %s: %s\n", name.c_str(), strerror(errno));
            continue;
        }
        // Left-over temporary files go quietly; they were never packages.
        if (!leftover_temporary(name))
            announce_change(name.c_str());
    }
    return 0;
}
