# The CAP's description reconciliation: node table, section sends at the
# publish seam, channel and topology decisions, with stub firmware; the
# addresses named by other nodes: the LAN check and the per-address throttle.
vn_unit_test(test_sync_reconcile test_sync_reconcile.cpp test_sync_peer_address.cpp LIBS vn_test_features
  SIM_WIFI Reconcile.EachDifferingDigestAsksForItsSection Reconcile.ChangedChannelsResetTheTopologyVersion
    Reconcile.TopologyStepFollowsBothVersions Reconcile.SecondBandAndSixGigahertz
    Reconcile.OwnChannelsReadOnceNotPerDescription Reconcile.ChannelDecisions
    Reconcile.ChannelDecisionsArePushedAndTheAdjustmentAsksForAScan)
add_dependencies(test_sync_reconcile uci_savedir)
