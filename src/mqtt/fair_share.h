// The inbound messages that wait for the loop, kept per sender: each sender
// has a share of the bounds, the loop takes one message of each waiting
// sender in turn, and when the whole is full the sender with the most
// waiting loses its newest message. A flood from one member thus drops that
// member's messages, not everyone's. Used by the loop thread alone.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <string>

class fair_share {
public:
    fair_share(size_t max_messages, size_t max_bytes, size_t sender_max_messages)
        : max_messages_(max_messages), max_bytes_(max_bytes), sender_max_(sender_max_messages) {}

    // Queues message for sender; false when it was dropped (the sender's
    // share is used up, or the sender already holds the most of a full
    // whole). May drop an older message of another sender to make room.
    bool push(const std::string &sender, std::string message);
    // The next message, senders taken in turn; false when none waits.
    bool pop(std::string *message);

    size_t messages() const { return messages_; }
    size_t bytes() const { return bytes_; }
    // Messages dropped since the last call.
    size_t take_dropped();
    void clear();

private:
    struct sender_queue {
        std::deque<std::string> messages;
        size_t bytes = 0;
    };
    using senders_map = std::map<std::string, sender_queue>;

    bool fits(size_t size) const { return messages_ < max_messages_ && bytes_ + size <= max_bytes_; }
    senders_map::iterator largest();
    void drop_newest(senders_map::iterator it);

    size_t max_messages_, max_bytes_, sender_max_;
    senders_map senders_;
    std::list<senders_map::iterator> turns_;  // waiting senders, next first
    size_t messages_ = 0, bytes_ = 0, dropped_ = 0;
};
