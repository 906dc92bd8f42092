vn_unit_test(test_app test_app.cpp LIBS vn_app)
add_dependencies(test_app vn_info_sync_mqtt uci_savedir)
