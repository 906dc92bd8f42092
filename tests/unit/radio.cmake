# Radio management: scan reports at the publish seam and through the
# dispatcher, station roaming, channel utilisation and channel changes.
vn_unit_test(test_radio test_radio_scan_status.cpp test_radio_sta_roam.cpp test_radio_chutil.cpp
  test_radio_channel.cpp LIBS vn_test_features
  SIM_WIFI Kickout.* AssocNotice.AnReKicksOnlyForNoticesOfOtherNodes AssocNotice.TheCapKicksForEveryNotice
    NeighbourScan.*)
