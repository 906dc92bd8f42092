vn_unit_test(test_core test_msg.cpp test_helpers.cpp test_period_scale.cpp LIBS vn_core vn_base)
