# The CAP's description reconciliation: node table, section sends at the
# publish seam, channel and topology decisions, with stub firmware.
vn_unit_test(test_sync_reconcile test_sync_reconcile.cpp test_mqtt_support.cpp test_sync_support.cpp
  LIBS vn_features
  SIM_WIFI Reconcile.EachDifferingDigestAsksForItsSection Reconcile.ChangedChannelsResetTheTopologyVersion
    Reconcile.TopologyStepFollowsBothVersions Reconcile.SecondBandAndSixGigahertz
    Reconcile.OwnChannelsReadOnceNotPerDescription Reconcile.ChannelDecisions
    Reconcile.ChannelDecisionsArePushedAndTheAdjustmentAsksForAScan)
add_dependencies(test_sync_reconcile uci_savedir)

# Addresses named by other nodes: the LAN check and the per-address throttle.
vn_unit_test(test_sync_peer_address test_sync_peer_address.cpp test_mqtt_support.cpp LIBS vn_features)
