# Backhaul whitelist and Wi-Fi access-control sync: senders at the publish
# seam, receivers with the worker pool and stub firmware in a node root.
vn_unit_test(test_sync_backhaul_wifictl test_sync_backhaul.cpp test_sync_wifictl.cpp
  LIBS vn_test_features)
