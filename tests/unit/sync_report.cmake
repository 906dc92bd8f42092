# Section digests and texts, the RE's description, the report loop and the
# fast-mode steps, over node roots with stub scripts and the uci tool.
vn_unit_test(test_sync_report test_sync_digest.cpp test_sync_description.cpp test_sync_description_loop.cpp
  test_sync_description_values.cpp LIBS vn_test_features)
add_dependencies(test_sync_report uci_savedir)
