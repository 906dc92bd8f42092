#include "mqtt/fair_share.h"

#include <algorithm>

fair_share::senders_map::iterator fair_share::largest() {
    return std::max_element(senders_.begin(), senders_.end(), [](const auto &a, const auto &b) {
        return a.second.messages.size() < b.second.messages.size();
    });
}

void fair_share::drop_newest(senders_map::iterator it) {
    sender_queue &q = it->second;
    bytes_ -= q.messages.back().size();
    q.bytes -= q.messages.back().size();
    q.messages.pop_back();
    --messages_;
    ++dropped_;
    if (q.messages.empty()) {
        turns_.remove(it);
        senders_.erase(it);
    }
}

bool fair_share::push(const std::string &sender, std::string message) {
    const size_t size = message.size();
    auto it = senders_.find(sender);
    const size_t waiting = it == senders_.end() ? 0 : it->second.messages.size();
    if (waiting >= sender_max_ || size > max_bytes_) {
        ++dropped_;
        return false;
    }
    while (!fits(size)) {
        auto big = largest();
        if (big == senders_.end() || big->second.messages.size() <= waiting + 1) {
            ++dropped_;
            return false;
        }
        drop_newest(big);
    }
    it = senders_.find(sender);
    if (it == senders_.end()) {
        it = senders_.emplace(sender, sender_queue{}).first;
        turns_.push_back(it);
    }
    it->second.bytes += size;
    it->second.messages.push_back(std::move(message));
    ++messages_;
    bytes_ += size;
    return true;
}

bool fair_share::pop(std::string *message) {
    if (turns_.empty())
        return false;
    auto it = turns_.front();
    turns_.pop_front();
    sender_queue &q = it->second;
    *message = std::move(q.messages.front());
    q.messages.pop_front();
    q.bytes -= message->size();
    bytes_ -= message->size();
    --messages_;
    if (q.messages.empty())
        senders_.erase(it);
    else
        turns_.push_back(it);
    return true;
}

size_t fair_share::take_dropped() {
    size_t n = dropped_;
    dropped_ = 0;
    return n;
}

void fair_share::clear() {
    turns_.clear();
    senders_.clear();
    messages_ = bytes_ = dropped_ = 0;
}
