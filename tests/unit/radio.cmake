# Radio management: scan reports at the publish seam and through the dispatcher.
vn_unit_test(test_radio test_radio_scan_status.cpp test_sync_support.cpp test_mqtt_support.cpp
  LIBS vn_features)
vn_unit_test(test_radio_sta_roam test_radio_sta_roam.cpp test_sync_support.cpp test_mqtt_support.cpp
  LIBS vn_features
  SIM_WIFI Kickout.* AssocNotice.AnReKicksOnlyForNoticesOfOtherNodes AssocNotice.TheCapKicksForEveryNotice)
vn_unit_test(test_radio_chutil test_radio_chutil.cpp test_mqtt_support.cpp LIBS vn_features)
vn_unit_test(test_radio_channel test_radio_channel.cpp test_sync_support.cpp test_mqtt_support.cpp
  LIBS vn_features SIM_WIFI NeighbourScan.*)
