// Where a message names its sender's address: the broker's check holds that
// address to the client's own, and inbound handling gives each sender its
// share by it.
#pragma once

#include <string>

#include <json-c/json.h>

#include "base/msg.h"

namespace msg {

enum class sender_claim {
    none,        // the method names no sender
    named,       // the address is the sender's claim
    missing,     // the method names one, this message does not
    unreadable,  // the payload is a text that is not one unambiguous object
};

// The envelope's claim; *address gets the address when named, and *why the
// reader's refusal of an unreadable payload.
sender_claim claimed_sender(json_object *envelope, std::string *address, refusal *why = nullptr);

// True for the methods whose sender must carry its claim ("assoc_notice").
bool claim_required(const char *method);

}  // namespace msg
