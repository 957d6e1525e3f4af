// The witness keys of a block's transactions as the context-free checks parsed them, kept
// for the signature checks. Parsing a key costs about a tenth of a verification; a block
// whose keys are parsed once by check_transaction and then verified against costs that much
// less than one whose keys are parsed again by every signature check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/secp256k1.h"
#include "consensus/block.h"
#include "consensus/lock.h"
#include "consensus/tx_check.h"

namespace qmar {

class ParsedWitnessKeys {
 public:
  // Holds nothing: every lookup finds no parse.
  ParsedWitnessKeys() = default;
  // One empty slot for every witness key of every input of the block.
  explicit ParsedWitnessKeys(const Block& block);

  // What check_transaction asks of each witness key of transaction `index` (`tx`, which
  // must be the block's transaction at that index): the key is parsed, and a key that
  // parses is kept in its slot. Recorders of different transactions may run side by side;
  // one recorder is used by one check at a time.
  KeyValidity recorder(const Transaction& tx, std::size_t index);

  // For check_input_witness of input `input` of transaction `index`: the parse of a key
  // of that input's witness, or nullptr when it was not parsed here. `tx` is the block's
  // transaction at that index or an identical copy (the block read back from the store):
  // a key is found by its place in `tx`'s witness.
  ParsedKeyLookup lookup(const Transaction& tx, std::size_t index, std::uint32_t input) const;

  bool empty() const { return m_first_input.empty(); }

 private:
  // The slots of input `input` of transaction `index`: [first, end), or an empty range
  // when the transaction or input is beyond the layout or its key count differs.
  bool slots(const Transaction& tx, std::size_t index, std::size_t input, std::size_t& first) const;

  std::vector<std::size_t> m_first_input;  // per transaction, into m_first_key; one past the last
  std::vector<std::size_t> m_first_key;    // per input of the block, into the slots; one past the last
  std::vector<ParsedSecpKey> m_keys;
  std::vector<std::uint8_t> m_parsed;      // per slot: whether m_keys holds its parse
};

}  // namespace qmar
