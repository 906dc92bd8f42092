# The node configuration loads through the uci command-line tool as well.
vn_unit_test(test_config test_config.cpp test_config_iptv.cpp LIBS vn_config)
add_dependencies(test_config uci_savedir)
