// The broker's access rules: what the CAP and an RE may read and write, and
// who may use a client id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/msg.h"
#include "sim/mqtt_auth/access.h"

namespace {

using mqtt_auth::access_kind;
using mqtt_auth::access_request;
using mqtt_auth::access_rules;

// Both strings must stay above the case table: its rows hold references to them, and objects at
// namespace scope in one file are initialised in the order they are written.
const std::string cap = "192.168.10.1";
const std::string re = "192.168.10.2";

// One request and the answer expected for it. The sender is given by its address alone, because
// the rules tell the CAP from an RE by comparing that address with the one they were built with.
struct access_case {
    const char *what;
    const std::string &from;
    access_kind kind;
    const char *topic;
    const char *payload;  // write only
    bool retain;
    // Only a part of the reason is compared, so the wording around it may change, but a refusal
    // for the wrong reason still fails the row.
    const char *refused;  // nullptr: allowed; else a part of the reason
};

// The first group must be allowed and the second refused. Several rows differ from an allowed one
// in a single point, such as the retain flag, the topic or the address inside the payload, so that
// the expected reason can only come from that point. Payloads appear both as an object and as a
// text holding JSON, since the sender's address has to be found in either form.
const access_case cases[] = {
    // What the daemons do.
    {"CAP subscribes to its tree", cap, access_kind::subscribe, "CAP/#", nullptr, false, nullptr},
    {"CAP hears an RE", cap, access_kind::read, "CAP/192.168.10.1", nullptr, false, nullptr},
    {"CAP hears an announcement", cap, access_kind::read, "CAP", nullptr, false, nullptr},
    {"CAP sends to one RE", cap, access_kind::write, "RE/192.168.10.2", R"({"method":"whc_sync"})", false, nullptr},
    {"CAP sends to all", cap, access_kind::write, "RE/ALL", R"({"method":"whc_sync"})", false, nullptr},
    {"RE subscribes to its own topic", re, access_kind::subscribe, "RE/192.168.10.2", nullptr, false, nullptr},
    {"RE subscribes to the broadcast", re, access_kind::subscribe, "RE/ALL", nullptr, false, nullptr},
    {"RE describes itself", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"description","payload":"{\"version\":1,\"ip\":\"192.168.10.2\"}"})", false, nullptr},
    {"RE describes itself as an object", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"description","payload":{"ip":"192.168.10.2"}})", false, nullptr},
    {"RE announces itself", re, access_kind::write, "CAP",
     R"({"method":"mqtt_conn_re","payload":"192.168.10.2","payload2":{"mac":"02:00:00:00:00:02"}})", false,
     nullptr},
    {"RE forwards a log line", re, access_kind::write, "CAP", R"({"method":"re_log","payload":"t info x"})", false,
     nullptr},
    {"RE answers a query", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"quire_response","payload":{"ip":"192.168.10.2"}})", false, nullptr},
    {"RE sends a station notice", re, access_kind::write, "RE/ALL",
     R"({"method":"assoc_notice","payload":"x","sender_ip":"192.168.10.2"})", false, nullptr},
    {"anyone unsubscribes", re, access_kind::unsubscribe, "#", nullptr, false, nullptr},
    // What a hostile member tries.
    {"RE subscribes to everything", re, access_kind::subscribe, "#", nullptr, false, "reads only"},
    {"RE subscribes to the broker's topics", re, access_kind::subscribe, "$SYS/#", nullptr, false, "reads only"},
    {"RE subscribes to another RE", re, access_kind::subscribe, "RE/192.168.10.3", nullptr, false, "reads only"},
    {"RE subscribes to every RE", re, access_kind::subscribe, "RE/+", nullptr, false, "reads only"},
    {"RE subscribes to the CAP's tree", re, access_kind::subscribe, "CAP/#", nullptr, false, "reads only"},
    {"RE reads another RE's message", re, access_kind::read, "RE/192.168.10.3", nullptr, false, "reads only"},
    {"CAP subscribes to everything", cap, access_kind::subscribe, "#", nullptr, false, "only under CAP"},
    {"CAP subscribes to the broker's topics", cap, access_kind::subscribe, "$SYS/#", nullptr, false,
     "only under CAP"},
    {"RE plays the CAP on the broadcast", re, access_kind::write, "RE/ALL", R"({"method":"whc_sync"})", false,
     "station association notice"},
    {"RE plays the CAP to another RE", re, access_kind::write, "RE/192.168.10.3", R"({"method":"whc_quire"})",
     false, "writes only on"},
    {"RE writes to a made-up CAP", re, access_kind::write, "CAP/10.99.0.1", R"({"method":"description"})", false,
     "writes only on"},
    {"RE keeps a retained message", re, access_kind::write, "CAP", R"({"method":"re_log"})", true, "retained"},
    {"CAP keeps a retained message", cap, access_kind::write, "RE/ALL", R"({"method":"whc_sync"})", true,
     "retained"},
    {"CAP writes to itself", cap, access_kind::write, "CAP/192.168.10.1", R"({"method":"description"})", false,
     "only under RE"},
    {"RE describes another RE", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"description","payload":"{\"ip\":\"192.168.10.3\"}"})", false, "another node's address"},
    {"RE describes a made-up node", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"description","payload":{"ip":"10.99.0.1"}})", false, "another node's address"},
    {"RE announces another RE", re, access_kind::write, "CAP", R"({"method":"mqtt_conn_re","payload":"192.168.10.3"})",
     false, "another node's address"},
    {"RE answers a query for another", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"quire_response","payload":{"ip":"192.168.10.3"}})", false, "another node's address"},
    {"RE sends topology for another", re, access_kind::write, "CAP/192.168.10.1",
     R"({"method":"topo_info_response","payload":{"ip":"192.168.10.3","magic":1}})", false,
     "another node's address"},
    {"RE asks topology for another", re, access_kind::write, "CAP",
     R"({"method":"topo_changed_request","payload":{"ip":"192.168.10.3"}})", false, "another node's address"},
    {"RE sends a notice as another", re, access_kind::write, "RE/ALL",
     R"({"method":"assoc_notice","sender_ip":"192.168.10.3"})", false, "another node's address"},
    {"RE sends a notice without sender", re, access_kind::write, "RE/ALL", R"({"method":"assoc_notice"})", false,
     "without sender_ip"},
    {"RE sends what is no JSON", re, access_kind::write, "CAP/192.168.10.1", "not json", false, "JSON"},
    {"RE sends no JSON to all", re, access_kind::write, "RE/ALL", "x", false, "JSON"},
};

// Runs every row against one set of rules, so an answer must not depend on the requests before it.
TEST(AccessRules, EachNodeDoesWhatItsRoleNeedsAndNoMore) {
    access_rules rules(cap);
    for (const access_case &c : cases) {
        access_request req{c.kind, c.topic, c.retain};
        // Subscribe, read and unsubscribe rows have no payload, and the request then keeps its
        // default payload fields.
        if (c.payload) {
            req.payload = c.payload;
            req.payload_len = strlen(c.payload);
        }
        const char *why = rules.refusal(c.from, req);
        if (!c.refused) {
            // The message is streamed only when the check fails, which is when why is not null, so
            // printing it here is well defined.
            EXPECT_EQ(why, nullptr) << c.what << ": " << why;
        } else {
            // This has to be an ASSERT: the next line builds a string from why, which is undefined
            // for a null pointer. A failure here ends the test, and the rows after it are not run.
            ASSERT_NE(why, nullptr) << c.what;
            EXPECT_NE(std::string(why).find(c.refused), std::string::npos) << c.what << ": " << why;
        }
    }
}

// The broker hands over a pointer and a length, not a terminated string. The same buffer is judged
// twice with different lengths to show that the length alone decides where the message ends.
TEST(AccessRules, APayloadIsReadOnlyWithinItsLength) {
    access_rules rules(cap);
    const std::string text = R"({"method":"mqtt_conn_re","payload":"192.168.10.2"}trailing)";
    access_request req{access_kind::write, "CAP"};
    req.payload = text.data();
    // The object is 50 bytes long and "trailing" starts at index 50, so the message ends exactly
    // at its closing brace. Reading one byte more would make it invalid JSON and turn the expected
    // acceptance into a refusal.
    req.payload_len = text.find("trailing");
    EXPECT_EQ(rules.refusal(re, req), nullptr);
    // Cut inside the address: what remains is no JSON.
    req.payload_len = text.find("10.2");
    // The length is now 44, so the message ends after "192.168." with both the string and the
    // object still open. The missing bytes do follow in the buffer, but they must not be used to
    // complete it.
    EXPECT_NE(rules.refusal(re, req), nullptr);
}

// The broker's check and the daemon's reader on the same bytes: every text
// the reader would not take as one unambiguous object is refused by the
// broker, whatever the method; the others pass on to the access rules.
TEST(AccessRules, BrokerAndDaemonReadEveryMessageTheSameWay) {
    // The text is left open after 300 members, k0 to k299, and a trailing comma. The row that uses
    // it adds k7 a second time and closes both objects, so the repeat comes long after the first
    // use and a search limited to a few members would miss it.
    std::string wide = "{\"method\":\"common_push\",\"payload\":{";
    for (int i = 0; i < 300; ++i)
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The rows with none must also satisfy the access rules for the RE on the topic used below,
    // because the loop expects the broker to accept them. A new accepted row that carries an
    // address therefore has to carry the RE's own.
    const struct {
        const char *what;
        std::string text;
        msg::refusal why;  // the daemon's reader, on the envelope or on a payload text
    } cases[] = {
        {"a plain description", R"({"method":"description","payload":"{\"ip\":\"192.168.10.2\"}"})",
         msg::refusal::none},
        {"one name in different objects", R"({"method":"common_push","payload":{"a":{"a":1}},"a":[{"a":2}]})",
         msg::refusal::none},
        {"an escape in a value", R"({"method":"re_log","payload":"a\u0041\/"})", msg::refusal::none},
        {"a repeated method", R"({"method":"re_log","payload":"x","method":"assoc_notice","sender_ip":"192.168.10.2"})",
         msg::refusal::repeated_name},
        {"a repeated payload", R"({"method":"mqtt_conn_re","payload":"192.168.10.2","payload":"192.168.10.3"})",
         msg::refusal::repeated_name},
        {"a repeat of another type", R"({"method":"description","payload":{"ip":"192.168.10.2","ip":3}})",
         msg::refusal::repeated_name},
        {"a repeat in a payload text", R"({"method":"description","payload":"{\"ip\":\"192.168.10.2\",\"ip\":\"10.9.9.9\"}"})",
         msg::refusal::repeated_name},
        {"a repeat deep in an array", R"({"method":"common_push","payload":{"l":[1,{"b":{"c":1,"c":1}}]}})",
         msg::refusal::repeated_name},
        {"a repeat past many members", wide + "\"k7\":1}}", msg::refusal::repeated_name},
        {"an escaped method", R"({"\u006dethod":"restore","method":"re_log"})", msg::refusal::escaped_name},
        {"an escaped name alone", R"({"method":"common_push","payload":{"\u0069p":"192.168.10.3"}})",
         msg::refusal::escaped_name},
        {"an escaped slash in a name", R"({"method":"re_log","a\/b":1})", msg::refusal::escaped_name},
        {"an escaped name in a payload text", R"({"method":"topo_changed_request","payload":"{\"\\u0069p\":\"1\"}"})",
         msg::refusal::escaped_name},
        {"an array", R"([{"method":"re_log"}])", msg::refusal::not_object},
        {"a string", R"("{\"method\":\"re_log\"}")", msg::refusal::not_object},
        {"a number", "1", msg::refusal::not_object},
        {"two objects", R"({"method":"re_log"}{"method":"restore"})", msg::refusal::not_json},
    };
    access_rules rules(cap);
    // Each text goes first through the daemon's reader, in up to two steps, and then through the
    // broker's rules; the two verdicts must agree.
    for (const auto &c : cases) {
        msg::refusal why = msg::refusal::none;
        msg::json_ptr env = msg::parse(c.text.c_str(), c.text.size(), &why);
        json_object *payload = nullptr;
        // A payload may itself be a JSON object written as text, which needs a second parse to
        // find a repeated or escaped name inside it. Plain texts such as "x" or an address do not
        // start with a brace and are left alone, as they would be refused for not being objects.
        // When the envelope was refused env is null, so its reason in why is kept.
        if (env && json_object_object_get_ex(env.get(), "payload", &payload) &&
            json_object_is_type(payload, json_type_string) && json_object_get_string(payload)[0] == '{')
            msg::parse(json_object_get_string(payload), static_cast<size_t>(json_object_get_string_len(payload)), &why);
        EXPECT_EQ(why, c.why) << c.what << ": " << msg::refusal_text(why);
        // The topic is one the RE may write to and the message is not retained, so a refusal can
        // only come from the text.
        access_request req{access_kind::write, "CAP/192.168.10.1"};
        req.payload = c.text.data();
        req.payload_len = c.text.size();
        const char *refused = rules.refusal(re, req);
        // Checked in both directions: the broker must neither let through what the reader refuses
        // nor refuse what it accepts.
        EXPECT_EQ(refused != nullptr, c.why != msg::refusal::none) << c.what << ": " << (refused ? refused : "");
    }
}

TEST(ClientIds, AnIdThatNamesAnAddressIsTakenOnlyFromIt) {
    access_rules rules(cap);
    struct {
        const std::string &from;
        const char *id;
        bool allowed;
    } id_cases[] = {
        {cap, "vn_cap_192.168.10.1", true},      {re, "vn_cap_192.168.10.1", false},
        {re, "vn_cap_", false},                  {re, "vn_re_192.168.10.2", true},
        {re, "vn_re_192.168.10.3", false},       {re, "vn_re_192.168.10.22", false},
        {re, "vn_re_", false},                   {cap, "vn_re_192.168.10.2", false},
        {re, "member", true},
    };
    for (const auto &c : id_cases)
        EXPECT_EQ(rules.client_id_refusal(c.from, c.id) == nullptr, c.allowed) << c.from << " " << c.id;
    // The prefix alone decides: x is no address, yet the id counts as one that names an address.
    EXPECT_TRUE(mqtt_auth::client_id_names_address("vn_re_x"));
    EXPECT_FALSE(mqtt_auth::client_id_names_address("member"));
}

// Follows one id through three connections. The table remembers both the user, who may take the id
// again, and the connection, which alone may free it.
TEST(ClientIds, AnOtherIdBelongsToItsFirstUserWhileConnected) {
    mqtt_auth::client_id_table ids;
    // Only the addresses of these variables are passed, as the identities of three connections.
    const int first = 1, second = 2, third = 3;
    EXPECT_EQ(ids.take("member", "VNuser1", &first), nullptr);
    EXPECT_NE(ids.take("member", "VNuser2", &second), nullptr);
    // The same user takes its id over (a reconnection).
    EXPECT_EQ(ids.take("member", "VNuser1", &third), nullptr);
    // The end of the connection taken over frees nothing.
    ids.release("member", &first);
    // Still refused, because the id now belongs to the third connection and the late release of
    // the first did not match it.
    EXPECT_NE(ids.take("member", "VNuser2", &second), nullptr);
    // The holder itself lets go, so the entry disappears and another user can have the id.
    ids.release("member", &third);
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_EQ(ids.take("member", "VNuser2", &second), nullptr);
}

}  // namespace

namespace {

// Time is passed in rather than read by the budgets, so the test moves from one second to the next
// without sleeping.
TEST(RelayBudgets, EachClientHasItsOwnAndAnEndedBurstIsReportedOnce) {
    mqtt_auth::relay_budgets budgets;
    // The two clients are told apart by address; their equal values play no part.
    const int a = 0, b = 0;
    const auto t0 = mqtt_auth::relay_budgets::clock::now();
    const unsigned n = mqtt_auth::relay_budgets::lines_per_second;
    for (unsigned i = 0; i < n; ++i)
        EXPECT_TRUE(budgets.take(&a, t0));
    // The budget of this second is used up. These two refused lines are the count of 2 reported
    // further down.
    EXPECT_FALSE(budgets.take(&a, t0));
    EXPECT_FALSE(budgets.take(&a, t0));
    EXPECT_TRUE(budgets.take(&b, t0));  // another client is not held back
    std::vector<std::pair<const void *, uint64_t>> reports;
    auto report = [&](const void *c, uint64_t count) { reports.emplace_back(c, count); };
    budgets.ended(report, t0 + std::chrono::milliseconds(500));
    EXPECT_TRUE(reports.empty());  // the burst goes on
    budgets.ended(report, t0 + std::chrono::seconds(2));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(static_cast<const void *>(&a), uint64_t(2)));
    EXPECT_TRUE(budgets.take(&a, t0 + std::chrono::seconds(2)));  // a new second, a new budget
    // One line of the new second was already taken above, so n more make n + 1 and exactly one is
    // refused. The results are ignored here because the count shows up in the report on release.
    for (unsigned i = 0; i < n; ++i)
        budgets.take(&a, t0 + std::chrono::seconds(2));
    budgets.release(&a, report);  // what is left is reported when the client goes
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].second, 1u);
    // The first release removed the client's count along with its report, so a second one has
    // nothing to tell.
    budgets.release(&a, report);
    EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
