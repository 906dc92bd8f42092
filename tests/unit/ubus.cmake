# The event-loop thread, the bus object and ubus_call run against the
# router's ubusd, called with the `ubus` tool and answered by the stand-in object.
# The log capture comes from the messaging tests' support.
vn_unit_test(test_ubus test_ubus_server.cpp test_ubus_call.cpp test_ubus_status.cpp LIBS vn_test_features)
add_dependencies(test_ubus ubus_stub)
