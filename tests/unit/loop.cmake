vn_unit_test(test_loop test_loop.cpp LIBS vn_platform)
vn_unit_test(test_cmd test_cmd.cpp LIBS vn_core)
vn_unit_test(test_worker test_worker.cpp LIBS vn_core)
