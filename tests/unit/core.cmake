vn_unit_test(test_msg test_msg.cpp LIBS vn_msg)
