#include "mqtt/inbound.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "core/counters.h"
#include "core/log.h"
#include "mqtt/client.h"
#include "mqtt/dispatch.h"
#include "mqtt/feature.h"
#include "mqtt/text.h"
#include "platform/loop.h"

namespace {

struct inbound_queue {
    // Shared by the MQTT thread (push) and the event-loop thread (pop); it
    // guards every field below.
    std::mutex lock;
    std::deque<std::string> messages;
    size_t bytes = 0;
    mqtt_client *client = nullptr;
    // Once full, the queue drops until the loop has drained half of it, so
    // that a flood gives one log line per burst, not one per message.
    bool dropping = false;
    unsigned dropped = 0;
    unsigned report = 0;  // the count of an ended burst, for the loop to log
};

inbound_queue queue;

bool over_half() {
    return queue.messages.size() > MQTT_INBOUND_MAX_MESSAGES / 2 || queue.bytes > MQTT_INBOUND_MAX_BYTES / 2;
}

void end_burst_when_drained() {
    if (queue.dropping && !over_half()) {
        queue.report += queue.dropped;
        queue.dropped = 0;
        queue.dropping = false;
    }
}

// Takes the oldest message; false when none waits. *burst gets the count of
// a drop burst that has ended (else 0).
bool pop(std::string *out, mqtt_client **client, unsigned *burst) {
    std::lock_guard<std::mutex> lk(queue.lock);
    if (queue.messages.empty())
        return false;
    *out = std::move(queue.messages.front());
    queue.messages.pop_front();
    queue.bytes -= out->size();
    *client = queue.client;
    end_burst_when_drained();
    *burst = queue.report;
    queue.report = 0;
    return true;
}

// One message per turn of the loop: bus requests, timers and worker
// completions get their turn between any two messages, also in a flood (a
// message can take a while when its handler runs firmware commands).
loop::timer next_message;

void drain(loop::timer *) {
    std::string message;
    mqtt_client *client = nullptr;
    unsigned burst = 0;
    if (!pop(&message, &client, &burst))
        return;
    if (burst)
        VN_LOG(LOG_WARNING, "inbound queue full, %u messages dropped", burst);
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
        VN_LOG(LOG_WARNING, "message of %zu bytes refused, the limit is %zu", size, MQTT_INBOUND_MAX_MESSAGE);
        return false;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lk(queue.lock);
        end_burst_when_drained();
        if (!queue.dropping && (queue.messages.size() >= MQTT_INBOUND_MAX_MESSAGES ||
                                queue.bytes + size > MQTT_INBOUND_MAX_BYTES))
            queue.dropping = true;
        if (queue.dropping) {
            ++queue.dropped;
            counter_add(counter::inbound_dropped);
            return false;
        }
        wake = queue.messages.empty();
        queue.messages.emplace_back(payload, size);
        queue.bytes += size;
        queue.client = client;
    }
    // An empty queue has no drain pending; a busy one is drained on.
    if (wake)
        loop::post([] {
            next_message.cb = drain;
            drain(&next_message);
        });
    return true;
}

void mqtt_inbound_clear() {
    loop::timer_cancel(&next_message);
    std::lock_guard<std::mutex> lk(queue.lock);
    queue.messages.clear();
    queue.bytes = 0;
    queue.dropping = false;
    queue.dropped = 0;
    queue.report = 0;
}
