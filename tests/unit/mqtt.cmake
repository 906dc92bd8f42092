# Messaging: connection data, dispatch, publishing, the client without a
# broker, the watchdog. The node roots use the uci tool.
vn_unit_test(test_mqtt test_mqtt_conn.cpp test_mqtt_dispatch.cpp test_mqtt_client.cpp test_mqtt_support.cpp
  LIBS vn_mqtt mqtt_auth_common)
add_dependencies(test_mqtt uci)
