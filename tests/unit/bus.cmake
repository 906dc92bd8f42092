# The sim bus through its programs, and the bus port served from the loop.
vn_unit_test(test_bus test_bus.cpp test_bus_fixture.cpp LIBS simbus)
add_dependencies(test_bus ubusd ubus ubus_stub)
vn_unit_test(test_bus_port test_bus_port.cpp test_bus_fixture.cpp LIBS vn_platform simbus)
add_dependencies(test_bus_port ubusd ubus ubus_stub)
