# The UCI store stand-in: file format, the port over it, and the uci tool,
# which the tests run as a separate process.
vn_unit_test(test_uci test_uci_syntax.cpp test_uci_port.cpp test_uci_cli.cpp LIBS simuci vn_platform)
add_dependencies(test_uci uci)
