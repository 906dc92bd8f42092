# Topology: the text parser and the table, the calculation, the collection
# cycle with its watchdog and offline check, the hand-over to the REs; the
# hand-over to the roaming daemon against the router's ubusd with the
# stand-in object; the CAP's views of the tree, served by the event-loop
# thread on the router's ubusd and called with the `ubus` tool.
vn_unit_test(test_topo test_topo_info.cpp test_topo_calc.cpp test_topo_cycle.cpp test_topo_sync.cpp
  test_topo_bus.cpp test_topo_view.cpp LIBS vn_test_features)
add_dependencies(test_topo uci_savedir ubus_stub)
# Their file-local helpers share names with the program's other files.
set_source_files_properties(test_topo_cycle.cpp test_topo_view.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
