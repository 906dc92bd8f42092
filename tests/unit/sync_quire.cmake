# Query exchange: the CAP's query, the RE's handling and answer, the CAP's
# collection of answers, the query loop.
vn_unit_test(test_sync_quire test_sync_quire.cpp test_mqtt_support.cpp LIBS vn_features)
