# Wireless settings and access-list sync: senders at the publish seam, the
# RE's settings file and MAC filters with the worker pool, stub and real
# firmware in a node root.
vn_unit_test(test_sync_wifi test_sync_wifi.cpp test_sync_access.cpp LIBS vn_test_features)
add_dependencies(test_sync_wifi uci_savedir)
# Their file-local helpers share names with the program's other files.
set_source_files_properties(test_sync_access.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
