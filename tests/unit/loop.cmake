# The loop port, commands run from it and the worker pool.
vn_unit_test(test_loop test_loop.cpp test_cmd.cpp test_worker.cpp LIBS vn_platform vn_core)
