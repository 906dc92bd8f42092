# The sim bus through its programs, and the bus port served from the loop.
vn_unit_test(test_bus test_bus.cpp test_bus_fixture.cpp LIBS simbus)
add_dependencies(test_bus ubusd ubus ubus_stub)
