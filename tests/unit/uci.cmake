# The UCI port over libuci, beside the router's uci tool, which the tests run
# as a separate process.
vn_unit_test(test_uci test_uci_port.cpp LIBS vn_platform)
