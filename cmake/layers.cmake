# The layers: which of our libraries may use which. This table is the only place that says
# so. qmar_library links each library to the libraries of its row (so a CMakeLists.txt
# needs no DEPS for them, and any of our libraries it does name must be in its row), and
# scripts/check-layers, run by ctest as `layer_check`, fails when a file includes a header
# of a library that is neither its own nor reachable through its row.
#
#   qmar_layer(NAME FOLDER [USES ...])
#
# NAME is the library target, FOLDER its source folder from the project root, USES the
# libraries it may use directly (what they may use comes with them). A folder's tests/ and
# fuzz/ may use what the folder may, and testing/ besides; bench/ may use everything.
#
# To add a library (say node/mempool/ as qmar_mempool):
#   1. write node/mempool/CMakeLists.txt with `qmar_library(qmar_mempool)` (third-party
#      targets go in DEPS or PRIVATE_DEPS there); qmar_library in node/ adds the folder by
#      itself, and its files are never also built into qmar_node;
#   2. add its row here, above the libraries that use it, naming only lower rows:
#        qmar_layer(qmar_mempool node/mempool qmar_chain)
#   3. add it to the USES of each library that needs it (usually qmar_node).
# No cycles: a library may use only rows above its own.
#
# The pure libraries (common, pow-algos, consensus, wire) never use qmar_platform: they do
# no I/O and read no clock. Only files named *_posix.cpp (and tests) include the system's
# own headers, so that a Windows form can sit beside each.

qmar_layer(qmar_common    common)
qmar_layer(qmar_testing   testing    qmar_common)
qmar_layer(qmar_pow_algos pow-algos  qmar_common)
qmar_layer(qmar_consensus consensus  qmar_common qmar_pow_algos)
qmar_layer(qmar_wire      wire       qmar_common qmar_consensus)
qmar_layer(qmar_platform  platform   qmar_common)
qmar_layer(qmar_transport transport  qmar_common qmar_platform)
qmar_layer(qmar_wallet_core wallet-core qmar_common qmar_platform qmar_consensus)
qmar_layer(qmar_relay     relay      qmar_common qmar_platform qmar_consensus qmar_wire)
qmar_layer(qmar_serve     node/serve qmar_common qmar_consensus qmar_wire)
qmar_layer(qmar_chain     node/chain qmar_common qmar_pow_algos qmar_consensus qmar_wire qmar_serve)
qmar_layer(qmar_finality_pools node/finality_pools qmar_common qmar_consensus qmar_chain)
qmar_layer(qmar_mempool  node/mempool qmar_common qmar_consensus qmar_chain)
qmar_layer(qmar_templates node/templates qmar_common qmar_consensus qmar_chain qmar_mempool)
qmar_layer(qmar_votes   node/votes qmar_common qmar_consensus qmar_chain)
qmar_layer(qmar_chain_testing testing/chain qmar_common qmar_testing qmar_pow_algos qmar_consensus qmar_chain)
qmar_layer(qmar_addrbook  node/addrbook qmar_common qmar_platform qmar_wire)
qmar_layer(qmar_netstats  node/netstats qmar_common qmar_platform)
qmar_layer(qmar_upnp     node/upnp  qmar_common qmar_platform)
qmar_layer(qmar_net       node/net   qmar_common qmar_platform qmar_consensus qmar_transport qmar_wire qmar_chain qmar_finality_pools qmar_mempool qmar_relay qmar_addrbook qmar_votes qmar_netstats qmar_upnp)
qmar_layer(qmar_test_peer test-peer  qmar_common qmar_platform qmar_consensus qmar_wire qmar_transport qmar_net qmar_chain_testing)
qmar_layer(qmar_merge_mining node/merge_mining qmar_common qmar_consensus qmar_chain qmar_mempool qmar_templates qmar_finality_pools qmar_net)
qmar_layer(qmar_rpc       node/rpc   qmar_common qmar_platform qmar_consensus qmar_chain qmar_net qmar_templates qmar_merge_mining)
qmar_layer(qmar_ffg_signer node/ffg_signer qmar_common qmar_platform qmar_consensus qmar_wire qmar_chain qmar_net qmar_wallet_core)
qmar_layer(qmar_service   node/service qmar_common qmar_platform qmar_consensus qmar_wire qmar_chain qmar_net qmar_wallet_core)
qmar_layer(qmar_node      node       qmar_platform qmar_consensus qmar_transport qmar_chain qmar_finality_pools qmar_net qmar_relay)
qmar_layer(qmar_node_main node/main  qmar_platform qmar_consensus qmar_transport qmar_chain qmar_merge_mining qmar_net qmar_rpc qmar_node qmar_relay qmar_wallet_core qmar_ffg_signer qmar_service)
