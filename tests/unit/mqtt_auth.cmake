vn_unit_test(test_mqtt_auth test_mqtt_auth.cpp LIBS mqtt_auth_sim mqtt_auth_common vn_platform)
vn_unit_test(test_mqtt_auth_broker test_mqtt_auth_broker.cpp
  LIBS mqtt_auth_sim mqtt_auth_common vn_platform)
target_compile_definitions(test_mqtt_auth_broker PRIVATE
  VN_BROKER_SETUP="${CMAKE_SOURCE_DIR}/sim/mesh/broker_setup.sh")
add_dependencies(test_mqtt_auth_broker mqtt_auth_plugin)
vn_unit_test(test_mqtt_auth_access test_mqtt_auth_access.cpp LIBS mqtt_auth_access)
