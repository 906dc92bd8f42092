# The broker's credential check: the maker's library, the plugin in a real
# broker, who may do what.
vn_unit_test(test_mqtt_auth test_mqtt_auth.cpp test_mqtt_auth_broker.cpp test_mqtt_auth_access.cpp
  LIBS mqtt_auth_sim mqtt_auth_common mqtt_auth_access vn_platform)
set_property(SOURCE test_mqtt_auth_broker.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VN_BROKER_SETUP="${CMAKE_SOURCE_DIR}/sim/mesh/broker_setup.sh")
add_dependencies(test_mqtt_auth mqtt_auth_plugin)
