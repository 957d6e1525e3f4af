/*
 * Keeps the keys of a block's witnesses in one flat array of slots, so that a key parsed during
 * the checks can be found again by position. The constructor fixes the layout from the block,
 * recorder fills slots as keys parse, and lookup reads them back. Both find a slot from a key's
 * address within its witness vector, so they must be given references into the transaction's own
 * keys, not copies.
 */
#include "consensus/witness_keys.h"

#include <functional>

namespace qmar {

ParsedWitnessKeys::ParsedWitnessKeys(const Block& block) {
  m_first_input.reserve(block.transactions.size() + 1);
  std::size_t keys = 0;
  for (const Transaction& tx : block.transactions) {
    // With two transactions, the first having inputs of 2 and 1 keys and the second one input of
    // 3, m_first_input becomes 0, 2, 3 and m_first_key 0, 2, 3, 6.
    m_first_input.push_back(m_first_key.size());
    for (const TxInput& in : tx.inputs) {
      m_first_key.push_back(keys);
      keys += in.witness.keys.size();
    }
  }
  m_first_input.push_back(m_first_key.size());
  m_first_key.push_back(keys);
  m_keys.resize(keys);
  m_parsed.assign(keys, 0);
}

bool ParsedWitnessKeys::slots(const Transaction& tx, std::size_t index, std::size_t input, std::size_t& first) const {
  // The final entry only marks the end, so it is no valid index; a default-built object has no
  // entries and fails here too.
  if (index + 1 >= m_first_input.size()) return false;
  const std::size_t inputs = m_first_input[index + 1] - m_first_input[index];
  if (inputs != tx.inputs.size() || input >= inputs) return false;
  const std::size_t at = m_first_input[index] + input;
  first = m_first_key[at];
  return m_first_key[at + 1] - first == tx.inputs[input].witness.keys.size();
}

KeyValidity ParsedWitnessKeys::recorder(const Transaction& tx, std::size_t index) {
  // The checks ask about an input's keys in order and the inputs in order, so the input a
  // key belongs to is found by walking forward from the last one.
  return [this, &tx, index, input = std::size_t{0}](const PublicKey33& key) mutable {
    // std::less gives a total order even for pointers into different arrays, where the built-in
    // comparison does not.
    const std::less<const PublicKey33*> before;
    while (input < tx.inputs.size()) {
      const std::vector<PublicKey33>& keys = tx.inputs[input].witness.keys;
      if (!before(&key, keys.data()) && before(&key, keys.data() + keys.size())) break;
      ++input;
    }
    std::optional<ParsedSecpKey> parsed = secp256k1_parse_public_key(key);
    // A key that fails to parse leaves its slot unmarked, so a later lookup yields nullptr.
    if (!parsed) return false;
    std::size_t first = 0;
    if (input < tx.inputs.size() && slots(tx, index, input, first)) {
      const std::size_t slot = first + static_cast<std::size_t>(&key - tx.inputs[input].witness.keys.data());
      m_keys[slot] = *parsed;
      m_parsed[slot] = 1;
    }
    return true;
  };
}

ParsedKeyLookup ParsedWitnessKeys::lookup(const Transaction& tx, std::size_t index, std::uint32_t input) const {
  std::size_t first = 0;
  if (!slots(tx, index, input, first)) return [](const PublicKey33&) -> const ParsedSecpKey* { return nullptr; };
  const std::vector<PublicKey33>& keys = tx.inputs[input].witness.keys;
  return [this, data = keys.data(), count = keys.size(), first](const PublicKey33& key) -> const ParsedSecpKey* {
    const std::less<const PublicKey33*> before;
    if (before(&key, data) || !before(&key, data + count)) return nullptr;
    const std::size_t slot = first + static_cast<std::size_t>(&key - data);
    return m_parsed[slot] ? &m_keys[slot] : nullptr;
  };
}

}  // namespace qmar
