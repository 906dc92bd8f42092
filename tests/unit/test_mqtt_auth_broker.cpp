// The broker's credential check against a real mosquitto that runs with the
// mesh's TLS material and configuration, and the script that makes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/mqtt_auth.h"
#include "sim/mqtt_auth/credentials.h"
#include "tests/unit/support/process.h"
#include "tests/unit/support/sysroot.h"

namespace {

// The spaces make the key a test of the quoting on the way through the configuration and the
// shell. The same text is later searched for in the broker's log and configuration, where it must
// not appear.
const char key[] = "mesh backhaul key 1";
// Ten characters, the length that the user name form demands for this field.
const char device_field[] = "VESSUNMESH";
const char bh_mac[] = "aa:bb:cc:00:00:05";

// Wraps a text in single quotes for the shell. A quote inside it closes the quoted part, adds an
// escaped quote and opens a new part: a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string plugin_path() { return test::bin_dir() + "/../lib/mqtt_auth_plugin.so"; }

// The address is bound with port 0, so the kernel picks a free port, and getsockname() reads it
// back. The result is -1 when either call fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // From here the port is free for others too; nothing reserves it until the broker binds it.
    close(fd);
    return port;
}

// A completed TCP connection is proof enough that something listens; it is closed again without
// any TLS or MQTT exchange.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A mosquitto process, ended (and reaped) with its owner.
std::unique_ptr<test::child> start_broker(const std::string &dir) {
    return std::make_unique<test::child>(std::vector<std::string>{"mosquitto", "-c", dir + "/mosquitto.conf"},
                                         dir + "/mosquitto.out");
}

// False when the broker ended or did not listen in time.
bool wait_listening(test::child &broker, int port) {
    // The wait also ends when the broker dies, so a failed start does not cost the full waiting
    // time. The second running() is needed because an open port may belong to another process that
    // took it, while this broker has already ended.
    return test::wait_until([&] { return !broker.running() || port_open(port); }) && broker.running();
}

// After make_broker_dir() either ca holds the path of the CA certificate or error holds text;
// callers check error first.
struct broker_dir {
    std::string dir, key_file, ca;
    int port = -1;
    std::string error;  // what the setup script said when it failed
};

// Runs the setup script into root/broker for a fresh free port.
broker_dir make_broker_dir(const test::sysroot &root) {
    broker_dir b;
    b.dir = root.path("/broker");
    b.key_file = root.path("/bh_key");
    // The key file ends with a line end, which is not part of the key: nodes derive their secrets
    // from the key without it.
    root.write("/bh_key", std::string(key) + "\n", 0600);
    b.port = free_port();
    // The script takes the folder, the listen address, the key file, the plugin and the port, in
    // this order. The folder, the two files and the script's own path are quoted.
    test::run_result r = test::run("sh " + quote(VN_BROKER_SETUP) + " " + quote(b.dir) +
                                   " 127.0.0.1 " + quote(b.key_file) + " " +
                                   quote(plugin_path()) + " " + std::to_string(b.port));
    // On success the first line of the script's output is the path of the CA certificate.
    if (r.exit_code == 0)
        b.ca = r.out.substr(0, r.out.find('\n'));
    else
        b.error = "broker_setup.sh failed: " + r.err;
    return b;
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// One broker serves all tests of this suite, and its log keeps growing. A test therefore reads the
// current count of a log text first and waits for that count plus its own, not for a fixed number.
class Broker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<test::sysroot>();
        // The node side reads its key and MAC from this package, while the broker reads the key
        // from its own file. Both hold the same key, so the two sides derive the same secret
        // independently.
        root_->write("/etc/config/wireless",
                     "config wifi-iface 'backhaul_5g_ap_iface'\n"
                     "\toption key '" + std::string(key) + "'\n"
                     "\toption macaddr '" + bh_mac + "'\n");
        // A port taken between the probe and the broker's bind: try another.
        for (int attempt = 0; attempt < 5 && !broker_; ++attempt) {
            b_ = make_broker_dir(*root_);
            if (!b_.error.empty())
                return;
            // Every log type, so that not even debug lines may show a secret.
            root_->write("/broker/mosquitto.conf",
                         root_->read("/broker/mosquitto.conf") + "log_type all\n", 0600);
            // A broker that failed is ended when p goes out of scope, before the next attempt
            // writes the same folder again.
            auto p = start_broker(b_.dir);
            if (wait_listening(*p, b_.port))
                broker_ = std::move(p);
        }
        if (!broker_)
            b_.error = "the broker did not start:\n" + log() + root_->read("/broker/mosquitto.out");
    }

    // The order matters. The broker is stopped first, so the log is complete; then the log is
    // checked against the collected secrets; root_ goes last because the log is read through it.
    static void TearDownTestSuite() {
        broker_.reset();
        expect_log_clean();
        secrets_.clear();
        root_.reset();
    }

    void SetUp() override {
        // Fatal in SetUp(), so the test body is not run without a broker, and the stored error
        // tells why.
        ASSERT_TRUE(broker_) << b_.error;
    }

    static std::string log() { return root_->read("/broker/mosquitto.log"); }

    // Looks for the key and for each secret that client_cmd() has collected so far, the refused
    // ones included. Since the list lives as long as the suite, a later check also covers the log
    // lines of earlier tests.
    static void expect_log_clean() {
        std::string text = log();
        EXPECT_EQ(text.find(key), std::string::npos);
        for (const std::string &s : secrets_)
            EXPECT_EQ(text.find(s), std::string::npos) << s;
    }

    // A client may be gone before its line has reached the log, hence the polling for up to 20
    // seconds. The number is a total since the broker started, not an increase.
    static bool wait_log(const std::string &what, size_t times) {
        return test::wait_until([&] { return count(log(), what) >= times; }, std::chrono::seconds(20));
    }

    // user or secret nullptr: the option is left out. from: the address the
    // client connects from; the broker's own (127.0.0.1) is the CAP's.
    static std::string client_cmd(const char *prog, const char *user, const char *secret, const std::string &args,
                                  const char *from = "127.0.0.1") {
        // An empty secret must stay out of the list: find() reports the empty text at position 0
        // of any log, and expect_log_clean() would always fail.
        if (secret && *secret)
            secrets_.push_back(secret);
        // The role depends on the source address, which -A sets. With --cafile the certificate
        // chain is still checked; --insecure only drops the check of the host name. MQTT v5 lets
        // the broker send a reason for a refusal back to the client, and timeout ends a client
        // that hangs. The args text is appended as it stands, so the caller has to quote it for
        // the shell.
        std::string cmd = "timeout 30 " + std::string(prog) + " -h 127.0.0.1 -p " +
                          std::to_string(b_.port) + " --cafile " + quote(b_.ca) +
                          " --insecure -V mqttv5 -A " + from;
        if (user)
            cmd += " -u " + quote(user);
        if (secret)
            cmd += " -P " + quote(secret);
        return cmd + " " + args;
    }

    static test::run_result client(const char *prog, const char *user, const char *secret, const std::string &args,
                                   const char *from = "127.0.0.1") {
        return test::run(client_cmd(prog, user, secret, args, from));
    }

    // The reason of the latest refusal in the broker's log, after it has
    // logged `refused` of them.
    static std::string refusal_after(size_t refused) {
        // The argument is the total number of refusals expected in the log, so callers pass their
        // starting count plus one for each refusal of their own.
        if (!wait_log("mqtt_auth: refused", refused))
            return "(no refusal logged)";
        std::string text = log();
        // The text from the last refusal to the end of the log. It belongs to the client just run
        // only because the tests run such clients one after another.
        return text.substr(text.rfind("mqtt_auth: refused"));
    }

    // User name and secret as a node derives them from its own settings.
    static void node_credentials(std::string *random, std::string *user, std::string *secret) {
        // One pointer is used for four results, and each is copied and freed before the next call
        // overwrites it. ASSERT needs a void function, so the results go out through pointers, and
        // it leaves only this helper; the callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
        // as well.
        char *raw = nullptr;
        ASSERT_EQ(orvane_gen_random(&raw, 14), 0);
        *random = raw;
        free(raw);
        raw = orvane_get_ifz_field("backhaul_5g_ap_iface", "key");
        ASSERT_NE(raw, nullptr);
        // The hashed text is the random part, an underscore and the key: for ABCDEFGHIJ1234 it
        // would be "ABCDEFGHIJ1234_mesh backhaul key 1".
        std::string material = *random + "_" + raw;
        free(raw);
        raw = orvane_get_ifz_field("backhaul_5g_ap_iface", "macaddr");
        ASSERT_NE(raw, nullptr);
        *user = "VN" + *random + "_" + device_field + "_" + raw;
        free(raw);
        ASSERT_EQ(orvane_gen_sha(material.c_str(), &raw), 0);
        *secret = raw;
        free(raw);
    }

    static std::unique_ptr<test::sysroot> root_;
    static broker_dir b_;
    static std::unique_ptr<test::child> broker_;
    static std::vector<std::string> secrets_;
};

std::unique_ptr<test::sysroot> Broker::root_;
broker_dir Broker::b_;
std::unique_ptr<test::child> Broker::broker_;
std::vector<std::string> Broker::secrets_;

TEST_F(Broker, AcceptsANodeWithTheCredentialsItDerives) {
    std::string random, user, secret;
    ASSERT_NO_FATAL_FAILURE(node_credentials(&random, &user, &secret));
    // An RE listens on its own topic; the CAP sends to it until it hears.
    const std::string heard = root_->path("/re.out");
    // Runs beside the test: -C 1 ends it after one message, and -W 20 ends it when none comes.
    test::child sub({"sh", "-c",
                     client_cmd("mosquitto_sub", user.c_str(), secret.c_str(), "-t RE/127.0.0.2 -C 1 -W 20",
                                "127.0.0.2")},
                    heard);
    int pub_rc = -1;
    // A message sent before the subscription stands is lost, because it is not retained, so
    // publishing repeats until the output file shows it. A failed publish ends the loop at once,
    // and pub_rc keeps its code for the check below.
    EXPECT_TRUE(test::wait_until([&] {
        test::run_result pub = client("mosquitto_pub", user.c_str(), secret.c_str(), "-t RE/127.0.0.2 -m hello");
        pub_rc = pub.exit_code;
        return pub_rc != 0 || root_->read("/re.out") == "hello\n";
    }, std::chrono::seconds(20)));
    EXPECT_EQ(pub_rc, 0);
    EXPECT_EQ(sub.wait_exit(std::chrono::seconds(20)), 0);
    // Several messages may have been sent, but the subscriber stops after the first, so the file
    // holds exactly one line.
    EXPECT_EQ(root_->read("/re.out"), "hello\n");
    expect_log_clean();
}

TEST_F(Broker, HoldsEachNodeToItsRole) {
    std::string random, user, secret;
    ASSERT_NO_FATAL_FAILURE(node_credentials(&random, &user, &secret));
    // 4 MiB plus one byte, 4,194,305 in all. It is written to a file because that is far too much
    // for a command line.
    root_->write("/too_large", std::string(4 * 1024 * 1024 + 1, 'a'));
    const std::string too_large = root_->path("/too_large");
    // With -E the subscriber leaves as soon as its subscriptions are answered. With -q 1 the
    // publisher waits for the broker's acknowledgement, which carries the refusal; at QoS 0 there
    // would be no answer to look at. The single quotes keep the shell from taking # as a comment
    // and $SYS as a variable.
    struct {
        const char *what, *prog, *from;
        std::string args;
        const char *refused;  // nullptr: allowed; else a part of the logged reason
    } cases[] = {
        {"RE subscribes to its topics", "mosquitto_sub", "127.0.0.2", "-t RE/127.0.0.2 -t RE/ALL -E", nullptr},
        {"CAP subscribes to its tree", "mosquitto_sub", "127.0.0.1", "-t 'CAP/#' -E", nullptr},
        {"RE describes itself", "mosquitto_pub", "127.0.0.2",
         R"(-q 1 -t CAP/127.0.0.1 -m '{"method":"description","payload":{"ip":"127.0.0.2"}}')", nullptr},
        {"CAP sends to every RE", "mosquitto_pub", "127.0.0.1", R"(-q 1 -t RE/ALL -m '{"method":"whc_sync"}')",
         nullptr},
        {"RE subscribes to everything", "mosquitto_sub", "127.0.0.2", "-t '#' -E", "reads only"},
        {"RE subscribes to the broker's topics", "mosquitto_sub", "127.0.0.2", "-t '$SYS/#' -E", "reads only"},
        {"CAP subscribes to everything", "mosquitto_sub", "127.0.0.1", "-t '#' -E", "only under CAP"},
        {"RE plays the CAP", "mosquitto_pub", "127.0.0.2", R"(-q 1 -t RE/ALL -m '{"method":"whc_sync"}')",
         "station association notice"},
        {"RE describes another RE", "mosquitto_pub", "127.0.0.2",
         R"(-q 1 -t CAP/127.0.0.1 -m '{"method":"description","payload":{"ip":"127.0.0.3"}}')",
         "another node's address"},
        {"CAP keeps a retained message", "mosquitto_pub", "127.0.0.1", "-q 1 -r -t RE/ALL -m x", "retained"},
        {"RE takes another RE's client id", "mosquitto_pub", "127.0.0.2", "-i vn_re_127.0.0.3 -q 1 -t CAP -m x",
         "client id of another address"},
        {"RE takes the CAP's client id", "mosquitto_pub", "127.0.0.2", "-i vn_cap_127.0.0.1 -q 1 -t CAP -m x",
         "CAP client id"},
    };
    size_t refused = count(log(), "mqtt_auth: refused");
    for (const auto &c : cases) {
        test::run_result r = client(c.prog, user.c_str(), secret.c_str(), c.args, c.from);
        const std::string said = r.out + r.err;
        // A refusal is recognised by the client's words, as the exit code is checked only for
        // allowed rows. Those rows must also show none of these words, since a zero exit code
        // alone would not prove that the broker agreed.
        const bool told = said.find("denied") != std::string::npos || said.find("Not authorized") != std::string::npos;
        if (!c.refused) {
            EXPECT_EQ(r.exit_code, 0) << c.what << ": " << said;
            EXPECT_FALSE(told) << c.what << ": " << said;
            continue;
        }
        EXPECT_TRUE(told) << c.what << ": " << said;
        // The expected total goes up by one per refused row. This works as long as a row logs a
        // single refusal; with more, the wait for the next row could end on an old line.
        std::string last = refusal_after(++refused);
        EXPECT_NE(last.find(c.refused), std::string::npos) << c.what << ": " << last;
    }
    // Larger than any message of the mesh.
    test::run_result big = client("mosquitto_pub", user.c_str(), secret.c_str(),
                                  "-q 1 -t RE/ALL -f " + quote(too_large));
    EXPECT_NE((big.out + big.err).find("Packet too large"), std::string::npos) << big.out << big.err;
    expect_log_clean();
}

TEST_F(Broker, AClientIdBelongsToItsUserWhileConnected) {
    std::string random, user, secret;
    ASSERT_NO_FATAL_FAILURE(node_credentials(&random, &user, &secret));
    // Another random part with the same key gives a second user with equally valid credentials, so
    // a refusal below can come only from the client id.
    const std::string other_random = "ZYXWVUTSRQ9876";
    const std::string other_user = "VN" + other_random + "_" + device_field + "_" + bh_mac;
    const std::string other_secret = mqtt_auth::expected_secret(other_random, key);
    // The space after the id keeps longer ids that begin with "holder" out of the count.
    const size_t joined = count(log(), "as holder ");
    auto holder = std::make_unique<test::child>(
        std::vector<std::string>{"sh", "-c",
                                 client_cmd("mosquitto_sub", user.c_str(), secret.c_str(),
                                            "-i holder -t RE/127.0.0.2 -W 25", "127.0.0.2")},
        root_->path("/holder.out"));
    // The holder has to be connected before the other user tries, or the id would still be free.
    ASSERT_TRUE(wait_log("as holder ", joined + 1)) << log();
    size_t refused = count(log(), "mqtt_auth: refused");
    // The source address differs as well, but an id that names no address is not bound to one; the
    // logged reason shows that the user decides.
    test::run_result taken = client("mosquitto_pub", other_user.c_str(), other_secret.c_str(),
                                    "-i holder -t CAP -m x", "127.0.0.3");
    EXPECT_NE(taken.exit_code, 0);
    EXPECT_NE(refusal_after(refused + 1).find("held by another user"), std::string::npos);
    // Its own user takes it over (a reconnection); once that client has
    // gone, anyone may take it.
    test::run_result again = client("mosquitto_pub", user.c_str(), secret.c_str(), "-i holder -t CAP -m x",
                                    "127.0.0.2");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    holder.reset();
    // The broker frees the id only once it notices that the connection has ended, so the first
    // tries may still be refused. They add refusals to the log, which is why each test takes its
    // own starting count.
    EXPECT_TRUE(test::wait_until([&] {
        return client("mosquitto_pub", other_user.c_str(), other_secret.c_str(), "-i holder -t CAP -m x",
                      "127.0.0.3").exit_code == 0;
    }, std::chrono::seconds(20)));
    expect_log_clean();
}

TEST_F(Broker, RefusesAnythingElseAndLogsItWithoutTheSecret) {
    // The two random parts differ in the last character only, so a secret made for one must fail
    // for its closest neighbour.
    const std::string r1 = "ABCDEFGHIJ1234", r2 = "ABCDEFGHIJ1235";
    const std::string user = "VN" + r1 + "_" + device_field + "_" + bh_mac;
    const std::string good = mqtt_auth::expected_secret(r1, key);
    const std::string other_key = mqtt_auth::expected_secret(r1, "another key");
    const std::string other_random = mqtt_auth::expected_secret(r2, key);
    const std::string malformed = "XX" + r1 + "_" + device_field + "_" + bh_mac;
    const std::string no_mac = "VN" + r1 + "_" + device_field + "_";
    // Most rows change one thing against a valid pair of user name and secret, so the reason can
    // be tied to that change. A null leaves the option out, while an empty secret is sent as an
    // empty password; both must be logged as "no secret".
    struct {
        const char *what;
        const char *user;
        const char *secret;
        const char *reason;
    } cases[] = {
        {"secret of another key", user.c_str(), other_key.c_str(), "wrong secret"},
        {"secret of another random part", user.c_str(), other_random.c_str(), "wrong secret"},
        {"no secret", user.c_str(), nullptr, "no secret"},
        {"empty secret", user.c_str(), "", "no secret"},
        {"malformed user name", malformed.c_str(), good.c_str(), "malformed user name"},
        {"user name without MAC", no_mac.c_str(), good.c_str(), "malformed user name"},
        {"anonymous", nullptr, nullptr, "no user name"},
    };
    size_t refused = count(log(), "mqtt_auth: refused");
    for (const auto &c : cases) {
        test::run_result r = client("mosquitto_pub", c.user, c.secret, "-t CAP/x -m x");
        EXPECT_NE(r.exit_code, 0) << c.what;
        EXPECT_NE((r.out + r.err).find("Not authorized"), std::string::npos) << c.what << ": " << r.err;
        // Fatal, because without a new line the text below would be taken from the refusal of an
        // earlier row.
        ASSERT_TRUE(wait_log("mqtt_auth: refused", ++refused)) << c.what << "\n" << log();
        std::string text = log();
        std::string last = text.substr(text.rfind("mqtt_auth: refused"));
        // The colon in front and the line end behind pin the reason as the end of the line, so
        // nothing such as the rejected secret can follow it.
        EXPECT_NE(last.find(std::string(": ") + c.reason + "\n"), std::string::npos)
            << c.what << ": " << last;
    }
    expect_log_clean();
}

TEST(BrokerSetup, MakesOwnerOnlyKeysAndACertificateForTheAddress) {
    test::sysroot root;
    broker_dir b = make_broker_dir(root);
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.ca, b.dir + "/ca.crt");
    for (const char *f : {"/ca.key", "/broker.key", "/mosquitto.conf"}) {
        struct stat st {};
        ASSERT_EQ(stat((b.dir + f).c_str(), &st), 0) << f;
        // The mask 077 covers the rights of group and others, and none of them may be set. The
        // configuration is held to the same rule as the two private keys.
        EXPECT_EQ(st.st_mode & 077, 0u) << f;
    }
    // Checks two things at once: the certificate was signed by the CA just made, and it was issued
    // for the address 127.0.0.1.
    test::run_result v = test::run("openssl verify -verify_ip 127.0.0.1 -CAfile " + quote(b.ca) +
                                   " " + quote(b.dir + "/broker.crt"));
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    std::string conf = root.read("/broker/mosquitto.conf");
    for (const std::string &line :
         {std::string("allow_anonymous false\n"), "listener " + std::to_string(b.port) + " 127.0.0.1\n",
          "plugin_opt_bh_key_file " + b.key_file + "\n", std::string("persistence false\n")})
        EXPECT_NE(conf.find(line), std::string::npos) << line;
    // The configuration names the key file but must not contain the key itself.
    EXPECT_EQ(conf.find(key), std::string::npos);
}

TEST(BrokerSetup, RefusesArgumentsThatWouldBendTheConfiguration) {
    test::sysroot root;
    // A valid key file, so that only the row with the wrong file name fails because of it.
    root.write("/bh_key", "k\n", 0600);
    const std::string dir = root.path("/broker"), key_file = root.path("/bh_key");
    // Each row spoils one argument and keeps the others good. The first would put a second
    // listener line into the configuration if the address were copied unchecked; 70000 lies above
    // the highest port, 65535; the last row leaves the plugin out.
    struct {
        std::string what, args;
    } cases[] = {
        {"address with a second line", quote(dir) + " " + quote("127.0.0.1\nlistener 1883") + " " +
                                           quote(key_file) + " " + quote(plugin_path())},
        {"address out of range", quote(dir) + " 127.0.0.256 " + quote(key_file) + " " + quote(plugin_path())},
        {"short address", quote(dir) + " 127.0.1 " + quote(key_file) + " " + quote(plugin_path())},
        {"folder with a space", quote(dir + " x") + " 127.0.0.1 " + quote(key_file) + " " + quote(plugin_path())},
        {"missing key file", quote(dir) + " 127.0.0.1 " + quote(key_file + "x") + " " + quote(plugin_path())},
        {"bad port", quote(dir) + " 127.0.0.1 " + quote(key_file) + " " + quote(plugin_path()) + " 70000"},
        {"too few arguments", quote(dir) + " 127.0.0.1 " + quote(key_file)},
    };
    for (const auto &c : cases) {
        test::run_result r = test::run("sh " + quote(VN_BROKER_SETUP) + " " + c.args);
        EXPECT_NE(r.exit_code, 0) << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
        // A refusal must come before the configuration is written. The rows share one folder, so a
        // file left by one row would make the later ones fail too.
        EXPECT_FALSE(root.exists("/broker/mosquitto.conf")) << c.what;
    }
}

TEST(BrokerPlugin, WithoutItsKeyTheBrokerDoesNotStart) {
    test::sysroot root;
    broker_dir b = make_broker_dir(root);
    ASSERT_EQ(b.error, "");
    // Removed only after the setup, so the configuration is complete and the missing key is the
    // one thing wrong.
    ASSERT_EQ(unlink(b.key_file.c_str()), 0);
    std::unique_ptr<test::child> p = start_broker(b.dir);
    int status = p->wait_exit(std::chrono::seconds(20));
    // A result of -1 means that the broker did not end within the 20 seconds; otherwise it is a
    // wait status, to be read with the macros below.
    ASSERT_NE(status, -1) << "the broker still runs";
    // The broker must end by itself with an error code; an end by a signal, such as a crash in the
    // plugin, does not pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(root.read("/broker/mosquitto.log").find("cannot read a backhaul key from " + b.key_file),
              std::string::npos)
        << root.read("/broker/mosquitto.log");
}

}  // namespace
