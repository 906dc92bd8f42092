#include "mqtt/inbound.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/burst_log.h"
#include "core/counters.h"
#include "base/log.h"
#include "base/msg.h"
#include "base/msg_sender.h"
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

struct inbound_queue {
    // Shared by the MQTT thread (push) and the event-loop thread (pop); it
    // guards every field below.
    std::mutex lock;
    fair_share waiting{MQTT_INBOUND_MAX_MESSAGES, MQTT_INBOUND_MAX_BYTES, sender_max_messages};
    mqtt_client *client = nullptr;
};

inbound_queue queue;

// Who a message's share is charged to. A subscriber is not told which client
// published, so the sender is the address the message names where the broker
// holds that claim to the publisher's address; any other message is charged
// to its method, which keeps one kind of flood (relayed logs, pushes) from
// taking the share of every other kind.
std::string sender_of(const char *payload, size_t size) {
    msg::json_ptr envelope = msg::parse(payload, size);
    if (!envelope)
        return "unreadable";
    std::string address;
    if (msg::claimed_sender(envelope.get(), &address) == msg::sender_claim::named)
        return "ip " + truncate_to(address, sender_key_max);
    json_object *method = nullptr;
    if (json_object_object_get_ex(envelope.get(), "method", &method) && json_object_is_type(method, json_type_string))
        return "method " + truncate_to(json_object_get_string(method), sender_key_max);
    return "no method";
}

// Takes the next message; false when none waits. *dropped gets the count of
// messages dropped since the last call.
bool pop(std::string *out, mqtt_client **client, size_t *dropped) {
    std::lock_guard<std::mutex> lk(queue.lock);
    *dropped = queue.waiting.take_dropped();
    if (!queue.waiting.pop(out))
        return false;
    *client = queue.client;
    return true;
}

// One message per turn of the loop: bus requests, timers and worker
// completions get their turn between any two messages, also in a flood (a
// message can take a while when its handler runs firmware commands).
loop::timer next_message;

void drain(loop::timer *) {
    static burst_log drops(0, "inbound queue full, %llu messages dropped");
    std::string message;
    mqtt_client *client = nullptr;
    size_t dropped = 0;
    bool got = pop(&message, &client, &dropped);
    if (dropped) {
        drops.refused(dropped);
        counter_add(counter::inbound_dropped, static_cast<uint32_t>(dropped));
    }
    if (!got)
        return;
    mqtt_dispatch(client->features, client, message.c_str(), static_cast<int>(message.size()));
    loop::timer_set(&next_message, 0);
}

}  // namespace

bool mqtt_inbound_fresh(const char *topic, bool retained) {
    static std::atomic<bool> logged{false};
    if (!retained)
        return true;
    counter_add(counter::refused);
    if (!logged.exchange(true))
        VN_LOG(LOG_WARNING, "retained message on %s ignored (further ones quietly)",
               printable(truncate_to(topic ? topic : "", 64)).c_str());
    return false;
}

bool mqtt_inbound_push(mqtt_client *client, const char *payload, int len) {
    size_t size = len > 0 ? size_t(len) : 0;
    if (size > MQTT_INBOUND_MAX_MESSAGE) {
        counter_add(counter::refused);
        // Only the MQTT thread comes here: one line a second at most; the
        // budget counts the messages it kept from the log.
        static rate_budget lines(1);
        if (lines.take())
            VN_LOG(LOG_WARNING, "message of %zu bytes refused, the limit is %zu (%llu more since the last line)", size,
                   MQTT_INBOUND_MAX_MESSAGE, static_cast<unsigned long long>(lines.ended_burst(true)));
        return false;
    }
    const std::string sender = sender_of(payload, size);
    bool wake, queued;
    {
        std::lock_guard<std::mutex> lk(queue.lock);
        wake = queue.waiting.messages() == 0;
        queued = queue.waiting.push(sender, std::string(payload, size));
        if (queued)
            queue.client = client;
    }
    // An empty queue has no drain pending; a busy one is drained on.
    if (queued && wake)
        loop::post([] {
            next_message.cb = drain;
            drain(&next_message);
        });
    return queued;
}

void mqtt_inbound_clear() {
    loop::timer_cancel(&next_message);
    std::lock_guard<std::mutex> lk(queue.lock);
    queue.waiting.clear();
}
