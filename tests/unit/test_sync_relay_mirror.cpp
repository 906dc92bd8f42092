// The file mirror: the CAP's file set message, and the RE writing only what
// changed, deleting what the CAP no longer has, refusing names and content
// of the wrong form, and announcing each change to the service manager.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "app/features.h"
#include "config/config.h"
#include "base/msg.h"
#include "mqtt/dispatch.h"
#include "sync/config_mirror.h"
#include "tests/unit/test_mqtt_support.h"
#include "tests/unit/test_sync_support.h"

namespace {

using mqtt_test::log_capture;
using sync_test::publish_capture;

// A path inside the test's root: root.read and root.write take it as it is, while system calls
// need root.path(dir).
const std::string dir = "/tmp/mesh_sys_config";

// {"file":name,"content":content} elements as the CAP sends them.
msg::json_ptr file_set(const std::vector<std::pair<std::string, std::string>> &files) {
    msg::json_ptr arr(json_object_new_array());
    for (const auto &[name, content] : files) {
        // Adding a value to an object, or an object to the array, hands over its reference. Only
        // the array is held by a smart pointer, and freeing it frees everything below.
        json_object *o = json_object_new_object();
        // The length is passed on so that a NUL stays inside the name; a plain C string would turn
        // "nul\0byte" into "nul" and the refusal test would prove nothing.
        json_object_object_add(o, "file", json_object_new_string_len(name.data(), int(name.size())));
        json_object_object_add(o, "content", json_object_new_string_len(content.data(), int(content.size())));
        json_object_array_add(arr.get(), o);
    }
    return arr;
}

// A function with a result cannot use ASSERT, so bad JSON records a failure with its text and
// returns null.
msg::json_ptr parsed(const std::string &json) {
    msg::json_ptr o(json_tokener_parse(json.c_str()));
    EXPECT_TRUE(o) << json;
    return o;
}

// The RE side. sync hands a set straight to the handler, without the dispatcher; listing, inode
// and root.read show the folder afterwards, and events shows what was announced. SetUp does not
// create the mirror folder, so the first sync has to.
class Mirror : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_as_re();
        // The service manager's event, one line per call.
        root.script("/usr/bin/ubus", test::sysroot::recorder("ubus"));
        // Writing a file creates its parents: the folder in which the fake ubus records its calls,
        // and the /tmp in which the mirror folder is made.
        root.write("/sim/calls/.keep", "");
        root.write("/tmp/.keep", "");
    }

    // The events sent since the last look, one package name each.
    std::vector<std::string> events() {
        // Each recorded line must be the fixed head, the package name and the three closing
        // characters "}}. For wireless, 8 characters remain once head and tail are cut. The name
        // is returned as it stands in the JSON, with its escapes.
        std::vector<std::string> out;
        std::istringstream in(root.calls("ubus"));
        const std::string head = R"(call service event {"type":"config.change","data":{"package":")";
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.rfind(head, 0), 0u) << line;
            if (line.size() > head.size() + 3)
                out.push_back(line.substr(head.size(), line.size() - head.size() - 3));
        }
        // Removing the record makes the next call return only newer events. Tests also call
        // events() just to drop what their preparation announced.
        unlink(root.path("/sim/calls/ubus").c_str());
        return out;
    }
    // The names in the folder, sorted.
    std::vector<std::string> listing() {
        // The -A option shows names that begin with a dot, so a temporary file left behind would
        // appear. If the folder does not exist, nothing is printed and the list is empty.
        test::run_result r = test::run("ls -A " + root.path(dir));
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string name; std::getline(in, name);)
            out.push_back(name);
        return out;
    }
    // Tells a rewritten file from an untouched one: a new file renamed over the old name brings
    // another inode, even with equal content. lstat looks at a link itself, and 0 stands for no
    // entry.
    ino_t inode(const std::string &name) {
        struct stat st;
        return lstat(root.path(dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Returns the handler's result: 0 when the set was worked through, even if single elements
    // were refused, and -1 when it was refused as a whole.
    int sync(const std::vector<std::pair<std::string, std::string>> &files) {
        msg::json_ptr set = file_set(files);
        return re_handle_config_sync(set.get());
    }

    // The path prefix is built from root, so root has to be declared before it. The prefix lets
    // the handler find the recording ubus by its bare name.
    test::sysroot root;
    test::path_prefix path_{{root.path("/usr/bin")}};
    log_capture err;
};

using strings = std::vector<std::string>;

TEST_F(Mirror, WritesChangesDeletesTheRestAndAnnouncesEach) {
    ASSERT_EQ(sync({{"wireless", "config a\n"}, {"network", "config b\n"}}), 0);
    EXPECT_EQ(listing(), (strings{"network", "wireless"}));
    EXPECT_EQ(root.read(dir + "/wireless"), "config a\n");
    // Events follow the order of the set, while the listing is sorted.
    EXPECT_EQ(events(), (strings{"wireless", "network"}));
    struct stat st;
    ASSERT_EQ(stat(root.path(dir).c_str(), &st), 0);
    // Mirrored files may hold passwords, so folder and files are open to their owner alone. The
    // mask removes the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(root.path(dir + "/wireless").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same set again writes nothing and announces nothing.
    const ino_t wireless = inode("wireless"), network = inode("network");
    ASSERT_EQ(sync({{"wireless", "config a\n"}, {"network", "config b\n"}}), 0);
    EXPECT_EQ(inode("wireless"), wireless);
    EXPECT_EQ(inode("network"), network);
    EXPECT_TRUE(events().empty());

    // One changed, one gone, one new: writes first, then deletions.
    ASSERT_EQ(sync({{"network", "config b2\n"}, {"system", ""}}), 0);
    EXPECT_EQ(listing(), (strings{"network", "system"}));
    EXPECT_EQ(root.read(dir + "/network"), "config b2\n");
    // Empty content is valid and makes an empty file, unlike an element without content, which
    // writes nothing.
    EXPECT_EQ(root.read(dir + "/system"), "");
    EXPECT_EQ(events(), (strings{"network", "system", "wireless"}));

    // An empty set empties the folder.
    ASSERT_EQ(sync({}), 0);
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(events(), (strings{"network", "system"}));
}

TEST_F(Mirror, ContentIsKeptToTheByte) {
    // The literal has 8 bytes and the ninth is its closing NUL, so the content has a NUL inside
    // and one at the end. The length must be given, or the string would stop after "a".
    const std::string bytes("a\0b\n\xff\xfe\"\\", 9);
    ASSERT_EQ(sync({{"blob", bytes}}), 0);
    EXPECT_EQ(root.read(dir + "/blob"), bytes);
    EXPECT_EQ(events(), (strings{"blob"}));
    // A file that is a longer or shorter version of the content differs.
    ASSERT_EQ(sync({{"blob", bytes.substr(0, 8)}}), 0);
    // The two versions differ only in that last NUL byte. A comparison as C strings, or of the
    // common length alone, would call them equal and skip the write.
    EXPECT_EQ(root.read(dir + "/blob"), bytes.substr(0, 8));
    ASSERT_EQ(sync({{"blob", bytes}}), 0);
    EXPECT_EQ(root.read(dir + "/blob"), bytes);
    EXPECT_EQ(events(), (strings{"blob", "blob"}));
}

TEST_F(Mirror, RefusesOnlyNamesOutsideTheFolder) {
    root.write("/tmp/x", "outside\n");
    // The forms are: a step up, a subfolder, an absolute path, the two special entries, no name,
    // and a NUL that would make the name mean "nul" to a system call.
    const std::string hostile[] = {"../x", "a/b", "/tmp/x", ".", "..", "", std::string("nul\0byte", 8)};
    for (const std::string &name : hostile) {
        SCOPED_TRACE(name);
        // A refused name is skipped, so the set as a whole still succeeds.
        ASSERT_EQ(sync({{name, "overwritten\n"}}), 0);
        EXPECT_TRUE(listing().empty());
        EXPECT_TRUE(events().empty());
        // From the mirror folder, "../x" leads exactly to this file.
        EXPECT_EQ(root.read("/tmp/x"), "outside\n");
        EXPECT_FALSE(root.exists("/tmp/a/b"));
    }
    EXPECT_GE(err.count("mesh_sys_config: refused the file name"), std::size(hostile));
}

// Any other name is the CAP's, mirrored as it is; the event escapes it.
TEST_F(Mirror, MirrorsEveryOtherNameAndEscapesItsEvent) {
    // Only the quote changes on its way into the event, where it gets a backslash; without that it
    // would end the JSON string early. The long names stay below the 255 bytes Linux allows for
    // one name.
    const struct {
        std::string name, in_event;
    } rows[] = {
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
        {"q\"uote", "q\\\"uote"},
        {std::string(65, 'n'), std::string(65, 'n')},
        {std::string(200, 'l'), std::string(200, 'l')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(sync({{r.name, "ok\n"}}), 0);
        EXPECT_EQ(listing(), (strings{r.name}));
        EXPECT_EQ(root.read(dir + "/" + r.name), "ok\n");
        // Written, then deleted by the next set.
        EXPECT_EQ(events(), (strings{r.in_event}));
        // The deletion builds its own event, so the escaping is checked a second time.
        ASSERT_EQ(sync({}), 0);
        EXPECT_EQ(events(), (strings{r.in_event}));
    }
}

// The set lives in RAM: above its bounds it is refused whole, and the RE's
// copies stay as they are.
TEST_F(Mirror, ASetOverItsBoundsIsRefusedWhole) {
    ASSERT_EQ(sync({{"keep", "1"}}), 0);
    events();
    std::vector<std::pair<std::string, std::string>> many;
    // Runs up to and including the limit: f0 to f64 makes 65 files, one more than allowed, with
    // one byte each.
    for (size_t i = 0; i <= MESH_SYS_CONFIG_MAX_FILES; ++i)
        many.emplace_back("f" + std::to_string(i), "x");
    // Two halves make exactly 1048576 bytes. The second set adds one "x" and so passes the limit
    // by a single byte.
    const std::string half(MESH_SYS_CONFIG_MAX_BYTES / 2, 'x');
    const std::vector<std::pair<std::string, std::string>> over[] = {
        many,
        {{"a", half}, {"b", half + "x"}},
    };
    for (const auto &set : over) {
        EXPECT_EQ(sync(set), -1);
        // "keep" is in neither set, so a handler that began before it checked the bounds would
        // have deleted it.
        EXPECT_EQ(listing(), (strings{"keep"}));
        EXPECT_TRUE(events().empty());
    }
    // 65 files count as 65 bytes: the size is that of the contents, without the names.
    EXPECT_EQ(err.count("mesh_sys_config: 65 files of 65 bytes refused"), 1u);
    EXPECT_EQ(err.count("mesh_sys_config: 2 files of 1048577 bytes refused"), 1u);

    // At the bounds: one file of the whole size, or the most files.
    ASSERT_EQ(sync({{"big", half + half}}), 0);
    EXPECT_EQ(root.read(dir + "/big").size(), MESH_SYS_CONFIG_MAX_BYTES);
    // Back to 64 files. "big" is not among them and gets deleted, so the listing must show exactly
    // the limit.
    many.pop_back();
    ASSERT_EQ(sync(many), 0);
    EXPECT_EQ(listing().size(), MESH_SYS_CONFIG_MAX_FILES);
}

TEST_F(Mirror, BadElementsKeepTheCopyTheyName) {
    ASSERT_EQ(sync({{"keep1", "1"}, {"keep2", "2"}, {"keep3", "3"}, {"gone", "4"}}), 0);
    events();
    // A readable name protects the old copy even if the content is unusable: keep1 and keep2 stay
    // with their old text. The last three elements name no file, so keep3 counts as gone from the
    // CAP, just like "gone".
    msg::json_ptr set = parsed(R"([
        {"file":"keep1","content":7},
        {"file":"keep2"},
        {"file":5,"content":"x"},
        "not an object",
        {"content":"no name"}
    ])");
    ASSERT_EQ(re_handle_config_sync(set.get()), 0);
    EXPECT_EQ(listing(), (strings{"keep1", "keep2"}));
    EXPECT_EQ(root.read(dir + "/keep1"), "1");
    strings gone = events();
    // The order of the deletions is not part of what is checked, so the names are sorted first.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (strings{"gone", "keep3"}));
    EXPECT_EQ(err.count("mesh_sys_config: refused the content of keep1"), 1u);
    // Elements count from 0, so the one with the number 5 as its name is element 2.
    EXPECT_EQ(err.count("mesh_sys_config: refused the file name of element 2"), 1u);
}

TEST_F(Mirror, NeverWritesThroughALink) {
    root.write("/etc/config/wireless", "the RE's own\n");
    ASSERT_EQ(mkdir(root.path(dir).c_str(), 0700), 0);
    // Opening the mirrored name for writing would follow this link and overwrite the RE's own
    // settings.
    ASSERT_EQ(symlink(root.path("/etc/config/wireless").c_str(), root.path(dir + "/wireless").c_str()), 0);
    ASSERT_EQ(sync({{"wireless", "from the CAP\n"}}), 0);
    EXPECT_EQ(root.read("/etc/config/wireless"), "the RE's own\n");
    struct stat st;
    // lstat does not follow links, so a regular file here proves that the link itself was
    // replaced.
    ASSERT_EQ(lstat(root.path(dir + "/wireless").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root.read(dir + "/wireless"), "from the CAP\n");

    // Nor through a folder that is a link.
    test::run("rm -rf " + root.path(dir));
    ASSERT_EQ(mkdir(root.path("/etc/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(root.path("/etc/elsewhere").c_str(), root.path(dir).c_str()), 0);
    // With the folder itself a link, each write would land elsewhere, so the whole set is refused
    // instead of single files.
    EXPECT_EQ(sync({{"wireless", "from the CAP\n"}}), -1);
    EXPECT_FALSE(root.exists("/etc/elsewhere/wireless"));
}

TEST_F(Mirror, LeftoversAndOtherEntries) {
    ASSERT_EQ(mkdir(root.path(dir).c_str(), 0700), 0);
    root.write(dir + "/.wireless.123.1", "half\n");  // an interrupted write
    ASSERT_EQ(mkdir(root.path(dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(sync({{"wireless", "w\n"}}), 0);
    // The interrupted write is cleared away as a name the set does not have. The subfolder stays,
    // since only files are deleted.
    EXPECT_EQ(listing(), (strings{"sub", "wireless"}));
    // Removing the leftover is not announced: it was never a package.
    EXPECT_EQ(events(), (strings{"wireless"}));
    // A name that is a folder here cannot be replaced; nothing is announced.
    ASSERT_EQ(sync({{"sub", "s\n"}, {"wireless", "w\n"}}), 0);
    // wireless is unchanged and sub could not be written, so neither gives an event, and the call
    // still returns 0.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(err.wait_for("mesh_sys_config: cannot write sub"));
}

TEST_F(Mirror, NotAnArrayChangesNothing) {
    ASSERT_EQ(sync({{"wireless", "w\n"}}), 0);
    events();
    // A valid element, but not inside an array. If it were taken as one, wireless would be
    // emptied.
    msg::json_ptr obj = parsed(R"({"file":"wireless","content":""})");
    EXPECT_EQ(re_handle_config_sync(obj.get()), -1);
    EXPECT_EQ(re_handle_config_sync(nullptr), -1);
    EXPECT_EQ(listing(), (strings{"wireless"}));
    EXPECT_TRUE(events().empty());
}

TEST_F(Mirror, DispatchedOnlyWithFiles) {
    ASSERT_EQ(sync({{"wireless", "w\n"}}), 0);
    events();
    // A message without "files" must not pass for an empty set, which would delete every mirrored
    // file.
    const std::string without = R"({"method":"mesh_sys_config","payload":"x"})";
    // The RE only receives here, so no client is needed.
    mqtt_dispatch(app_features(), nullptr, without.c_str(), int(without.size()));
    EXPECT_EQ(listing(), (strings{"wireless"}));
    const std::string with = R"({"method":"mesh_sys_config","files":[{"file":"system","content":"key Pw-61\n"}]})";
    mqtt_dispatch(app_features(), nullptr, with.c_str(), int(with.size()));
    EXPECT_EQ(listing(), (strings{"system"}));
    EXPECT_EQ(events(), (strings{"system", "wireless"}));
    // The files may carry passwords: the message is logged masked.
    EXPECT_TRUE(err.wait_for("recv data len:" + std::to_string(with.size()) + " data:********"));
    EXPECT_EQ(err.count("Pw-61"), 0u);
    // The CAP takes no file set.
    cfg.is_whc_re = 0;
    cfg.is_whc_cap = 1;
    // An RE would empty its folder on this message, so the file that remains shows that the role
    // is checked.
    const std::string other = R"({"method":"mesh_sys_config","files":[]})";
    mqtt_dispatch(app_features(), nullptr, other.c_str(), int(other.size()));
    EXPECT_EQ(listing(), (strings{"system"}));
}

// The CAP side: mqtt_publish_config reads the folder and publishes it, and files_sent opens the
// captured message. No server or loop runs, so results are there at once.
class FileSet : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt_test::reset_log_and_cfg();
        cfg.is_whc_cap = 1;
    }
    // The "files" member of the only message sent, as compact JSON.
    std::string files_sent(const std::string &topic) {
        EXPECT_EQ(out.outbox().size(), 1u);
        // EXPECT does not stop the function, so this return keeps the code below from indexing an
        // empty outbox.
        if (out.outbox().size() != 1)
            return "";
        EXPECT_EQ(out.outbox()[0].topic, topic);
        msg::json_ptr env = parsed(out.outbox()[0].payload);
        json_object *files = nullptr, *payload = nullptr;
        EXPECT_FALSE(json_object_object_get_ex(env.get(), "payload", &payload));
        EXPECT_STREQ(json_object_get_string(json_object_object_get(env.get(), "method")), "mesh_sys_config");
        // A missing member gives a text of its own, so it cannot be mistaken for an empty set,
        // "[]".
        if (!json_object_object_get_ex(env.get(), "files", &files))
            return "<no files>";
        // files is borrowed from env. Its text is copied into the result before env is freed.
        return json_object_to_json_string_ext(files, JSON_C_TO_STRING_PLAIN);
    }
    test::sysroot root;
    log_capture err;
    publish_capture out;
};

TEST_F(FileSet, EveryRegularFileWhole) {
    // Without a folder an empty set is still sent, and it makes the REs empty theirs.
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 0);
    EXPECT_EQ(files_sent("RE/ALL"), "[]");

    out.clear();
    root.write(dir + "/wireless", "option key 'Secret-Key-55'\n");
    root.write("/etc/target", "linked\n");
    // A link to a file is followed, and its content is sent under the link's name. The link to a
    // folder, the subfolder and the FIFO are left out.
    ASSERT_EQ(symlink(root.path("/etc/target").c_str(), root.path(dir + "/linked").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc").c_str(), root.path(dir + "/folder_link").c_str()), 0);
    ASSERT_EQ(mkdir(root.path(dir + "/sub").c_str(), 0700), 0);
    // Opening a FIFO for reading can block until a writer comes, so the sender must pass it by.
    ASSERT_EQ(mkfifo(root.path(dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(mqtt_publish_config(out.client(), "192.168.10.7"), 0);
    msg::json_ptr files = parsed(files_sent("RE/192.168.10.7"));
    ASSERT_EQ(json_object_array_length(files.get()), 2u);
    std::vector<std::string> seen;
    for (size_t i = 0; i < 2; ++i) {
        json_object *e = json_object_array_get_idx(files.get(), i);
        seen.push_back(json_object_get_string(json_object_object_get(e, "file")) + std::string("=") +
                       json_object_get_string(json_object_object_get(e, "content")));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (strings{"linked=linked\n", "wireless=option key 'Secret-Key-55'\n"}));
    // The files may hold secrets: nothing of the message is logged.
    EXPECT_EQ(err.count("Secret-Key-55"), 0u);
}

// A set cut short would have every RE delete the files left out: past its
// bounds nothing goes, and the CAP says why.
TEST_F(FileSet, ASetOverItsBoundsIsNotSent) {
    root.write(dir + "/wireless", "config wifi-iface 'wl0'\n");
    // wireless has 24 bytes, so with this file the set is 24 bytes over the limit although neither
    // file is over it alone.
    root.write(dir + "/big", std::string(MESH_SYS_CONFIG_MAX_BYTES, 'x'));
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 1);
    EXPECT_TRUE(out.outbox().empty());
    EXPECT_TRUE(err.wait_for("mesh_sys_config: the files pass 64 files or 1048576 bytes at "));
    // Said once per set: the same set again is not, a changed one is.
    const char *line = "mesh_sys_config: the files pass";
    // Another receiver does not make it another set, so no second line is logged.
    EXPECT_EQ(mqtt_publish_config(out.client(), "192.168.10.7"), 1);
    EXPECT_EQ(err.count(line), 1u);
    root.write(dir + "/big", std::string(MESH_SYS_CONFIG_MAX_BYTES + 1, 'x'));
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 1);
    EXPECT_EQ(err.count(line), 2u);
    // 1048552 and 24 bytes make 1048576: exactly at the limit, and both files go out.
    root.write(dir + "/big", std::string(MESH_SYS_CONFIG_MAX_BYTES - 24, 'x'));
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 0);
    EXPECT_EQ(json_object_array_length(parsed(files_sent("RE/ALL")).get()), 2u);
    out.clear();

    test::run("rm " + root.path(dir + "/big"));
    // f1 to f63 and wireless make 64 files. big had to go first, or it would have been the 65th.
    for (size_t i = 1; i < MESH_SYS_CONFIG_MAX_FILES; ++i)
        root.write(dir + "/f" + std::to_string(i), "x");
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 0);
    EXPECT_EQ(json_object_array_length(parsed(files_sent("RE/ALL")).get()), MESH_SYS_CONFIG_MAX_FILES);
    out.clear();
    root.write(dir + "/f64", "x");
    // Now the count alone is over: 65 files, but only 88 bytes.
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 1);
}

TEST_F(FileSet, BinaryContentRoundTrip) {
    const std::string bytes("\0\x01zz\n\xc3\xa9", 7);
    root.write(dir + "/blob", bytes);
    ASSERT_EQ(mqtt_publish_config(out.client(), nullptr), 0);
    ASSERT_EQ(out.outbox().size(), 1u);
    msg::json_ptr env = parsed(out.outbox()[0].payload);
    json_object *content = json_object_object_get(json_object_array_get_idx(json_object_object_get(env.get(), "files"), 0),
                                                  "content");
    // The stored length is used because the first byte is NUL; read as a C string, the content
    // would be empty.
    EXPECT_EQ(std::string(json_object_get_string(content), size_t(json_object_get_string_len(content))), bytes);
}

TEST_F(FileSet, ResultIsZeroOnlyWhenAccepted) {
    out.set_rc(MOSQ_ERR_NO_CONN);
    // This function returns 0 for success and 1 for failure, the reverse of vn_whc_send_msg.
    EXPECT_EQ(mqtt_publish_config(out.client(), nullptr), 1);
    EXPECT_EQ(mqtt_publish_config(nullptr, nullptr), 1);
}

}  // namespace
