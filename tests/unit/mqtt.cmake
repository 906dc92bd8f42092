# Messaging: connection data, dispatch, publishing, the client without a
# broker, the watchdog. The node roots use the uci tool.
vn_unit_test(test_mqtt test_mqtt_conn.cpp test_mqtt_dispatch.cpp test_mqtt_client.cpp test_mqtt_fair_share.cpp test_mqtt_support.cpp
  LIBS vn_mqtt mqtt_auth_common)
add_dependencies(test_mqtt uci_savedir)

# The client thread against real brokers (TLS and the credential plugin).
vn_unit_test(test_mqtt_broker test_mqtt_broker.cpp test_mqtt_support.cpp LIBS vn_mqtt)
target_compile_definitions(test_mqtt_broker PRIVATE
  VN_BROKER_SETUP="${CMAKE_SOURCE_DIR}/sim/mesh/broker_setup.sh")
add_dependencies(test_mqtt_broker uci_savedir mqtt_auth_plugin)
