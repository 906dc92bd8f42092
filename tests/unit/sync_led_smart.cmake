# LED settings and smart-controller task sync: senders at the publish seam,
# receivers through the dispatcher with the worker pool and stub firmware in
# a node root.
vn_unit_test(test_sync_led_smart test_sync_ozled.cpp test_sync_smart.cpp LIBS vn_test_features)
