# Mesh membership: the join status table, adding and removing nodes, the
# candidate list and the older generation's status, over the router's ubusd
# with the stand-in discovery and traffic daemons.
vn_unit_test(test_mesh test_mesh_re_status.cpp test_mesh_node_add.cpp test_mesh_relist.cpp test_mesh_v2_status.cpp
  LIBS vn_test_features)
add_dependencies(test_mesh ubus_stub)
