# Log forwarding and the relayed events: senders at the publish seam, the
# RE's pipe on a real loop, receivers through the dispatcher with the worker
# pool and stub firmware in a node root.
vn_unit_test(test_services_relay test_services_log.cpp test_services_events.cpp
  LIBS vn_test_features)
