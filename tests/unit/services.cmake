# Relayed services: IPTV settings, binding and onboarding, through the
# dispatcher and the bus handlers, with stub firmware in a node root.
vn_unit_test(test_services test_services_iptv.cpp test_services_bind.cpp test_services_eno.cpp
  LIBS vn_test_features)
add_dependencies(test_services uci_savedir)
