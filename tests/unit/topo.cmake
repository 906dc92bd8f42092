# Topology: the text parser and the table, the calculation, the collection
# cycle with its watchdog and offline check, the hand-over to the REs.
vn_unit_test(test_topo test_topo_info.cpp test_topo_calc.cpp test_topo_cycle.cpp test_topo_sync.cpp
  test_topo_support.cpp test_mqtt_support.cpp test_sync_support.cpp
  LIBS vn_features)
add_dependencies(test_topo uci_savedir)
# The hand-over to the roaming daemon, against the router's ubusd with the
# stand-in object.
vn_unit_test(test_topo_bus test_topo_bus.cpp test_topo_support.cpp test_mqtt_support.cpp test_sync_support.cpp
  LIBS vn_features)
add_dependencies(test_topo_bus ubus_stub)
# The CAP's views of the tree, served by the event-loop thread on the
# router's ubusd and called with the `ubus` tool.
vn_unit_test(test_topo_view test_topo_view.cpp test_topo_support.cpp test_mqtt_support.cpp test_sync_support.cpp
  LIBS vn_features)
add_dependencies(test_topo_view uci_savedir)
