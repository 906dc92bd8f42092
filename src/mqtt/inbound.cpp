#include "mqtt/inbound.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/msg.h"
#include "base/msg_sender.h"
#include "core/burst_log.h"
#include "core/counters.h"
#include "core/rate_budget.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/fair_share.h"
#include "mqtt/feature.h"
#include "mqtt/text.h"
#include "platform/loop.h"

namespace {

// Past a quarter of the bounds one sender's messages are dropped, so that
// the others keep at least three quarters.
constexpr size_t sender_max_messages = MQTT_INBOUND_MAX_MESSAGES / 4;
// Outside input: a method name longer than any of the protocol's is cut.
constexpr size_t sender_key_max = 48;

fair_share waiting{MQTT_INBOUND_MAX_MESSAGES, MQTT_INBOUND_MAX_BYTES, sender_max_messages};
mqtt_client *waiting_client = nullptr;

// What the current read pass has handled at once, in all and per sender
// (a pass holds a few senders: a list is enough).
size_t pass_handled = 0;
std::vector<std::pair<std::string, size_t>> pass_senders;

// Who a message's share is charged to. A subscriber is not told which client
// published, so the sender is the address the message names where the broker
// holds that claim to the publisher's address; any other message is charged
// to its method, which keeps one kind of flood (relayed logs, pushes) from
// taking the share of every other kind.
std::string sender_of(json_object *envelope) {
    if (!envelope)
        return "unreadable";
    std::string address;
    if (msg::claimed_sender(envelope, &address) == msg::sender_claim::named)
        return "ip " + truncate_to(address, sender_key_max);
    json_object *method = nullptr;
    if (json_object_object_get_ex(envelope, "method", &method) && json_object_is_type(method, json_type_string))
        return "method " + truncate_to(json_object_get_string(method), sender_key_max);
    return "no method";
}

// True, and counted, when the pass may handle one more of sender's at once.
bool take_pass_budget(const std::string &sender) {
    if (pass_handled >= MQTT_INBOUND_PASS_MESSAGES)
        return false;
    auto it = pass_senders.begin();
    while (it != pass_senders.end() && it->first != sender)
        ++it;
    if (it == pass_senders.end())
        it = pass_senders.insert(it, {sender, 0});
    if (it->second >= MQTT_INBOUND_PASS_PER_SENDER)
        return false;
    ++it->second;
    ++pass_handled;
    return true;
}

// One waiting message per turn of the loop: bus requests, timers, worker
// completions and the connection's reads get their turn between any two
// (a message can take a while when its handler runs firmware commands).
void drain(loop::timer *t);
loop::timer next_message{drain, {}};

void drain(loop::timer *t) {
    static burst_log drops(0, "inbound queue full, %llu messages dropped");
    if (size_t dropped = waiting.take_dropped()) {
        drops.refused(dropped);
        counter_add(counter::inbound_dropped, static_cast<uint32_t>(dropped));
    }
    std::string message;
    if (!waiting.pop(&message))
        return;
    mqtt_dispatch(waiting_client->features, waiting_client, message.c_str(), static_cast<int>(message.size()));
    loop::timer_set(t, 0);
}

}  // namespace

void mqtt_inbound_read_pass() {
    pass_handled = 0;
    pass_senders.clear();
}

bool mqtt_inbound_fresh(const char *topic, bool retained) {
    static bool logged = false;
    if (!retained)
        return true;
    counter_add(counter::refused);
    if (!logged) {
        logged = true;
        VN_LOG(LOG_WARNING, "retained message on %s ignored (further ones quietly)",
               printable(truncate_to(topic ? topic : "", 64)).c_str());
    }
    return false;
}

bool mqtt_inbound_push(mqtt_client *client, const char *payload, int len) {
    size_t size = len > 0 ? size_t(len) : 0;
    if (size > MQTT_INBOUND_MAX_MESSAGE) {
        counter_add(counter::refused);
        // One line a second at most; the budget counts the messages it kept
        // from the log.
        static rate_budget lines(1);
        if (lines.take())
            VN_LOG(LOG_WARNING, "message of %zu bytes refused, the limit is %zu (%llu more since the last line)", size,
                   MQTT_INBOUND_MAX_MESSAGE, static_cast<unsigned long long>(lines.ended_burst(true)));
        return false;
    }
    // Read once: the envelope names the sender and, handled now, is handed
    // on as it is; a message that waits is kept as its text.
    msg::refusal why = msg::refusal::none;
    msg::json_ptr envelope = msg::parse(payload, size, &why);
    const std::string sender = sender_of(envelope.get());
    // Nothing may overtake a message that waits: a sender's messages keep
    // their order.
    if (waiting.messages() == 0 && take_pass_budget(sender)) {
        mqtt_dispatch_read(client->features, client, envelope.get(), why, payload, len);
        return true;
    }
    const bool queued = waiting.push(sender, std::string(payload, size));
    if (queued)
        waiting_client = client;
    // A drop is counted and logged by the next turn as well.
    if (!loop::timer_pending(&next_message))
        loop::timer_set(&next_message, 0);
    return queued;
}

void mqtt_inbound_clear() {
    loop::timer_cancel(&next_message);
    waiting.clear();
    waiting_client = nullptr;
    mqtt_inbound_read_pass();
}
