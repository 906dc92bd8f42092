# Messaging: connection data, dispatch, publishing, the client without a
# broker, the watchdog; the client on the loop against real brokers (TLS and the
# credential plugin). The node roots use the uci tool.
vn_unit_test(test_mqtt test_mqtt_conn.cpp test_mqtt_dispatch.cpp test_mqtt_client.cpp test_mqtt_fair_share.cpp
  test_mqtt_broker.cpp test_mqtt_feature_hub.cpp LIBS vn_test_mqtt mqtt_auth_common)
set_property(SOURCE test_mqtt_broker.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VN_BROKER_SETUP="${CMAKE_SOURCE_DIR}/sim/mesh/broker_setup.sh")
add_dependencies(test_mqtt uci_savedir mqtt_auth_plugin)
# Their file-local helpers share names with the program's other files.
set_source_files_properties(test_mqtt_client.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
