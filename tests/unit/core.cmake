vn_unit_test(test_msg test_msg.cpp LIBS vn_msg)
vn_unit_test(test_helpers test_helpers.cpp LIBS vn_core)
