# System configuration relay: the CAP's bus methods over the router's ubusd,
# the file set message at the publish seam, the RE's file mirror in a node
# root with a recording `ubus` stub.
vn_unit_test(test_sync_relay test_sync_relay.cpp test_sync_relay_mirror.cpp LIBS vn_test_features)

