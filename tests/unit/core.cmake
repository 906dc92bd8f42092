vn_unit_test(test_core test_msg.cpp test_helpers.cpp LIBS vn_core vn_msg)
