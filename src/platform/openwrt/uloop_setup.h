// uloop_init() runs inside loop::init() and inside every bus connection, all
// on the loop thread (or before it runs, or after it ended: see loop.h and
// bus.h); this keeps what it would change behind the daemon's back.
#pragma once

#include <csignal>

namespace loop_internal {

// While it exists, uloop_init()/uloop_done() leave the termination signals
// as they were: the daemon's main thread owns them. With keep_sigpipe the
// SIGPIPE disposition is kept too (uloop_done() would reset an ignored
// SIGPIPE to the default); otherwise uloop ignores it, as on the router,
// so that a write to a closed bus socket is an error, not the end of the
// process. It also turns off uloop's own child reaping (see loop.cpp).
class uloop_setup {
public:
    explicit uloop_setup(bool keep_sigpipe);
    ~uloop_setup();
    uloop_setup(const uloop_setup &) = delete;
    uloop_setup &operator=(const uloop_setup &) = delete;

private:
    bool keep_sigpipe_;
    struct sigaction int_ = {}, term_ = {}, pipe_ = {};
};

}  // namespace loop_internal
