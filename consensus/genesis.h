// Each network's first block, built from its parameter record whenever it is needed; it is
// never stored or received. Its id (the header hash, as the header is of format 4) is the
// network's genesis id, which every finality domain digest commits to.
#pragma once

#include "common/hash.h"
#include "consensus/block.h"
#include "consensus/finality_records.h"
#include "consensus/params.h"

namespace qmar {

// One coinbase of version 2 that pays nothing; a format-4 sha256d header over the empty
// stake root with the network's genesis time, bits and nonce; no proof, votes,
// extensions, attestations or evidence.
Block build_genesis_block(const NetworkParams& params);

// The genesis block id, computed once per built-in network and then kept. A record whose
// genesis fields differ from its network's built-in one (a test's own record) is computed
// on every call.
Hash256 genesis_block_id(const NetworkParams& params);

// ffg_domain over the genesis id, kept like it.
FfgDomain genesis_ffg_domain(const NetworkParams& params);

}  // namespace qmar
