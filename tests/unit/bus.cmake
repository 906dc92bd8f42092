# The bus port served from the loop, against the router's ubusd, the ubus
# tool and the stand-in object server.
vn_unit_test(test_bus_port test_bus_port.cpp test_bus_fixture.cpp LIBS vn_platform)
add_dependencies(test_bus_port ubus_stub)
