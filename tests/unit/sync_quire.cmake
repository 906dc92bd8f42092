# Query exchange: the CAP's query, the RE's handling and answer, the CAP's
# collection of answers, the query loop.
vn_unit_test(test_sync_quire test_sync_quire.cpp LIBS vn_test_features)
