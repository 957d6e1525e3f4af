// A small wallet and miner for the functional tests (regtest keys only, never real funds):
//   qmar-test-miner address N
//       the regtest address of test key N (1 to 255), a single-key lock
//   qmar-test-miner pay N TXID INDEX AMOUNT TO_ADDRESS FEE
//       a payment of the coin TXID:INDEX (AMOUNT base units, held by key N) to TO_ADDRESS,
//       leaving FEE, signed; its hex
//   qmar-test-miner solve HEIGHT BLOCK_HEX [TIME]
//       the block with its nonce (and KawPow mix) ground until its header meets its bits;
//       with TIME, its header time set to TIME first
//
// Stakes of the tests are numbered 1 to 255. Stake S votes with the chain fixture's voting
// key S (so in-process tests sign for the same stakes) and signs finality votes with the key
// a node derives from finality seed S:
//   qmar-test-miner stake-keys S
//       one JSON line: "voting_key", "finality_key", "helper_key" (the --service-node key
//       file's text: the voting key's secret as 64 hex digits), "finality_seed" (the
//       --finality-seed file's text) and "lock_address" (the stake's own lock)
//   qmar-test-miner deposit N S[:V] AMOUNT FEE TXID:INDEX:VALUE...
//       a stake deposit of AMOUNT base units under stake S's keys (voting with stake V's
//       key instead, when given, so that one helper node signs for many stakes) with its
//       deposit signature, paid from coins of test key N (which also takes the rewards and
//       the change, less FEE), signed; its hex
//   qmar-test-miner vote V STAKE_TXID STAKE_INDEX BLOCK CHOICE [broken]
//       a block vote signed by stake V's voting key (with "broken", its signature spoiled),
//       as a peer message: "TYPE_CODE PAYLOAD_HEX"
//   qmar-test-miner finality-vote S SLOT_HEIGHT SLOT_INDEX POSITION SIZE SOURCE_EPOCH
//                   SOURCE_HASH TARGET_EPOCH TARGET_HASH
//       a finality vote signed by stake S's finality key alone, at committee POSITION of
//       SIZE, as a peer message: "TYPE_CODE PAYLOAD_HEX"
//   qmar-test-miner block-contents BLOCK_HEX
//       one JSON line of what a block (a template, say) carries besides transactions:
//       "votes" [{"stake_txid", "stake_index", "block", "choice"}], "attestations" and
//       "evidence" [{"keys"}]
// Answers go to standard output; a failure prints its reason to standard error, exit 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/bls.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/json.h"
#include "common/secp256k1.h"
#include "consensus/block.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/sighash.h"
#include "consensus/transaction.h"
#include "consensus/finality_records.h"
#include "consensus/genesis.h"
#include "consensus/vote.h"
#include "node/templates/header_solver.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/randomx_engine.h"
#include "wire/message.h"
#include "wire/message_kind.h"

namespace qmar {
namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "qmar-test-miner: " << why << "\n";
  std::exit(1);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!end || *end != '\0') fail(std::string("not a number: ") + text);
  return v;
}

SecpSecretKey test_secret(std::uint64_t n) {
  if (n == 0 || n > 255) fail("key numbers are 1 to 255");
  ByteArray<32> b{};
  b[0] = 0x7e;
  b[31] = static_cast<std::uint8_t>(n);
  return SecpSecretKey(b);
}

PublicKey33 test_pubkey(std::uint64_t n) { return *secp256k1_public_key(test_secret(n)); }

Hash256 test_lock(std::uint64_t n) {
  const PublicKey33 k = test_pubkey(n);
  return key_threshold_lock(1, std::span(&k, 1));
}

int address(int argc, char** argv) {
  if (argc != 3) fail("address N");
  auto text = encode_address(regtest_params().address_prefix, test_lock(number(argv[2])));
  if (!text) fail("no address");
  std::cout << *text << "\n";
  return 0;
}

int pay(int argc, char** argv) {
  if (argc != 8) fail("pay N TXID INDEX AMOUNT TO_ADDRESS FEE");
  const NetworkParams& params = regtest_params();
  const std::uint64_t key = number(argv[2]);
  const auto id = parse_hash_hex(argv[3]);
  if (!id) fail("TXID must be 64 hex digits");
  const std::uint64_t index = number(argv[4]);
  const Amount amount = number(argv[5]);
  auto to = parse_address(params.address_prefix, argv[6]);
  if (!to.ok()) fail(to.error().text());
  const Amount fee = number(argv[7]);
  if (fee >= amount) fail("the fee takes the whole coin");

  Transaction tx;
  tx.version = 2;
  Witness w;
  w.threshold = 1;
  w.keys = {test_pubkey(key)};
  w.signatures = {KeySignature{0, {}}};
  tx.inputs.push_back(TxInput{OutPoint{*id, static_cast<std::uint32_t>(index)}, w});
  tx.outputs.push_back(TxOutput{amount - fee, *to, OutputKind::pay()});
  const TxOutput spent{amount, test_lock(key), OutputKind::pay()};
  const Hash256 digest = sighash_v1(params.magic, txid(tx), 0, spent);
  tx.inputs[0].witness.signatures[0].signature = *ecdsa_sign(test_secret(key), digest);
  std::cout << to_hex(encode_tx(tx)) << "\n";
  return 0;
}

int solve(int argc, char** argv) {
  if (argc != 4 && argc != 5) fail("solve HEIGHT BLOCK_HEX [TIME]");
  const std::uint64_t height = number(argv[2]);
  const auto bytes = from_hex(argv[3]);
  if (!bytes) fail("BLOCK_HEX is not hex");
  auto block = decode_exact(*bytes, [](Decoder& d) { return decode_block(d); });
  if (!block.ok()) fail(block.error().text());
  if (argc == 5) block->header.time = number(argv[4]);
  templates::SolverTools tools;
  std::optional<RandomXVm> vm;
  std::optional<KawPowContext> context;
  if (block->header.algo == 2) {
    auto made = create_randomx_vm(block->header.extra);
    if (!made.ok()) fail(made.error().text());
    vm.emplace(std::move(made).value());
    tools.randomx_vm = &*vm;
  } else if (block->header.algo == 3) {
    auto made = create_kawpow_context(height / KAWPOW_BLOCKS_PER_EPOCH);
    if (!made.ok()) fail(made.error().text());
    context.emplace(std::move(made).value());
    tools.kawpow = &*context;
  }
  auto found = templates::grind_header(block->header, height, regtest_params(), tools, 0, 1, 10'000'000);
  if (!found.ok()) fail(found.error().text());
  if (!*found) fail("no nonce found");
  Encoder e;
  encode_block(*block, e);
  std::cout << to_hex(e.bytes()) << "\n";
  return 0;
}


// The chain fixture's key scalars (testing/chain), which this layer may not link: 0x5a,
// zeros, then S.
SecpSecretKey voting_secret(std::uint8_t s) {
  ByteArray<32> b{};
  b[0] = 0x5a;
  b[31] = s;
  return SecpSecretKey(b);
}

PublicKey33 voting_pubkey(std::uint8_t s) { return *secp256k1_public_key(voting_secret(s)); }

Hash256 voting_lock(std::uint8_t s) {
  const PublicKey33 k = voting_pubkey(s);
  return key_threshold_lock(1, std::span(&k, 1));
}

std::uint8_t stake_number(const char* text) {
  const std::uint64_t s = number(text);
  if (s == 0 || s > 255) fail("stake numbers are 1 to 255");
  return static_cast<std::uint8_t>(s);
}

Hash256 hash_arg(const char* text, const char* what) {
  const auto h = parse_hash_hex(text);
  if (!h) fail(std::string(what) + " must be 64 hex digits");
  return *h;
}

// The seed of stake S's finality key: what its --finality-seed file holds.
ByteArray<32> stake_seed(std::uint8_t s) {
  ByteArray<32> b{};
  b.fill(0x6b);
  b[31] = s;
  return b;
}

// The key a node's finality signer derives from seed S: EIP-2333 along m/12381/1/0/0/0.
BlsSecretKey stake_bls_secret(std::uint8_t s) {
  const ByteArray<32> seed = stake_seed(s);
  auto key = bls_derive_master_eip2333(seed);
  if (!key) fail("no finality key from the seed");
  BlsSecretKey k = *key;
  for (const std::uint32_t index : {12381u, 1u, 0u, 0u, 0u}) k = bls_derive_child_eip2333(k, index);
  return k;
}

BlsKey48 stake_bls_key(std::uint8_t s) {
  auto key = bls_public_key(stake_bls_secret(s));
  if (!key) fail("no finality public key");
  return *key;
}

std::string address_of(const Hash256& lock) {
  auto text = encode_address(regtest_params().address_prefix, lock);
  if (!text) fail("no address");
  return *text;
}

void print_message(const Message& m) {
  std::cout << int(type_code(m.kind())) << " " << to_hex(encode_message(m, 31)) << "\n";
}

int stake_keys(int argc, char** argv) {
  if (argc != 3) fail("stake-keys S");
  const std::uint8_t s = stake_number(argv[2]);
  Json j;
  j["voting_key"] = to_hex(voting_pubkey(s));
  j["finality_key"] = to_hex(stake_bls_key(s));
  j["helper_key"] = to_hex(voting_secret(s).bytes());
  j["finality_seed"] = to_hex(stake_seed(s));
  j["lock_address"] = address_of(voting_lock(s));
  std::cout << j.dump() << "\n";
  return 0;
}

int deposit(int argc, char** argv) {
  if (argc < 7) fail("deposit N S[:V] AMOUNT FEE TXID:INDEX:VALUE...");
  const NetworkParams& params = regtest_params();
  const std::uint64_t key = number(argv[2]);
  const std::string stake_text = argv[3];
  const auto colon = stake_text.find(':');
  const std::uint8_t s = stake_number(stake_text.substr(0, colon).c_str());
  const std::uint8_t voter = colon == std::string::npos ? s : stake_number(stake_text.substr(colon + 1).c_str());
  const Amount amount = number(argv[4]);
  const Amount fee = number(argv[5]);
  Transaction tx;
  tx.version = 2;
  std::vector<TxOutput> spent;
  Amount in = 0;
  for (int i = 6; i < argc; ++i) {
    const std::string coin = argv[i];
    const auto first = coin.find(':');
    const auto second = coin.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) fail("coins are TXID:INDEX:VALUE");
    const Hash256 id = hash_arg(coin.substr(0, first).c_str(), "TXID");
    const std::uint64_t index = number(coin.substr(first + 1, second - first - 1).c_str());
    const Amount value = number(coin.substr(second + 1).c_str());
    if (index > UINT32_MAX) fail("INDEX out of range");
    Witness w;
    w.threshold = 1;
    w.keys = {test_pubkey(key)};
    w.signatures = {KeySignature{0, {}}};
    tx.inputs.push_back(TxInput{OutPoint{id, static_cast<std::uint32_t>(index)}, w});
    spent.push_back(TxOutput{value, test_lock(key), OutputKind::pay()});
    in += value;
  }
  if (in < amount + fee) fail("the coins hold less than the stake and the fee");
  StakeOutput stake;
  stake.voting_key = voting_pubkey(voter);
  stake.reward_lock = test_lock(key);
  stake.finality_key = stake_bls_key(s);
  const Hash256 lock = voting_lock(voter);
  const auto message = deposit_message(stake.finality_key, lock, stake.reward_lock, amount);
  const Hash256 digest = deposit_digest(genesis_ffg_domain(params), message);
  auto signature = bls_sign(stake_bls_secret(s), digest.span());
  if (!signature) fail("no deposit signature");
  stake.deposit_signature = *signature;
  tx.outputs.push_back(TxOutput{amount, lock, OutputKind::stake_of(stake)});
  if (in > amount + fee) tx.outputs.push_back(TxOutput{in - amount - fee, test_lock(key), OutputKind::pay()});
  const Hash256 id = txid(tx);
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i)
    tx.inputs[i].witness.signatures[0].signature = *ecdsa_sign(test_secret(key), sighash_v1(params.magic, id, i, spent[i]));
  std::cout << to_hex(encode_tx(tx)) << "\n";
  return 0;
}

int vote(int argc, char** argv) {
  if (argc != 7 && argc != 8) fail("vote V STAKE_TXID STAKE_INDEX BLOCK CHOICE [broken]");
  const std::uint8_t s = stake_number(argv[2]);
  BlockVote v;
  const std::uint64_t index = number(argv[4]);
  if (index > UINT32_MAX) fail("STAKE_INDEX out of range");
  v.stake = OutPoint{hash_arg(argv[3], "STAKE_TXID"), static_cast<std::uint32_t>(index)};
  v.block = hash_arg(argv[5], "BLOCK");
  const std::uint64_t choice = number(argv[6]);
  if (choice > 1) fail("CHOICE is 0 or 1");
  v.choice = static_cast<std::uint8_t>(choice);
  const Hash256 digest = vote_signing_digest(regtest_params().magic, v.stake, v.block, v.choice, v.extra);
  v.signature = *ecdsa_sign(voting_secret(s), digest);
  if (argc == 8) {
    if (std::string(argv[7]) != "broken") fail("the last word may only be \"broken\"");
    v.signature[40] ^= 0x01;
  }
  print_message(Message(msg::BlockVote{v}));
  return 0;
}

int finality_vote(int argc, char** argv) {
  if (argc != 11)
    fail("finality-vote S SLOT_HEIGHT SLOT_INDEX POSITION SIZE SOURCE_EPOCH SOURCE_HASH TARGET_EPOCH TARGET_HASH");
  const std::uint8_t s = stake_number(argv[2]);
  Attestation a;
  a.vote.slot_height = number(argv[3]);
  const std::uint64_t slot_index = number(argv[4]);
  if (slot_index > UINT32_MAX) fail("SLOT_INDEX out of range");
  a.slot_index = static_cast<std::uint32_t>(slot_index);
  const std::uint64_t position = number(argv[5]);
  const std::uint64_t size = number(argv[6]);
  if (position >= size || size > 4096) fail("POSITION must be below SIZE, SIZE at most 4096");
  a.vote.source_epoch = number(argv[7]);
  a.vote.source_hash = hash_arg(argv[8], "SOURCE_HASH");
  a.vote.target_epoch = number(argv[9]);
  a.vote.target_hash = hash_arg(argv[10], "TARGET_HASH");
  const std::uint32_t positions[] = {static_cast<std::uint32_t>(position)};
  a.participation_bits = make_participation_bits(size, positions);
  const Hash256 digest = finality_vote_digest(genesis_ffg_domain(regtest_params()), a.vote);
  auto signature = bls_sign(stake_bls_secret(s), digest.span());
  if (!signature) fail("no signature");
  a.signature = *signature;
  print_message(Message(msg::FinalityVote{a, stake_bls_key(s)}));
  return 0;
}

int block_contents(int argc, char** argv) {
  if (argc != 3) fail("block-contents BLOCK_HEX");
  const auto bytes = from_hex(argv[2]);
  if (!bytes) fail("BLOCK_HEX is not hex");
  auto block = decode_exact(*bytes, [](Decoder& d) { return decode_block(d); });
  if (!block.ok()) fail(block.error().text());
  Json j;
  j["votes"] = Json::array();
  for (const BlockVote& v : block->votes)
    j["votes"].push_back({{"stake_txid", format_hash_hex(v.stake.txid)},
                          {"stake_index", v.stake.index},
                          {"block", format_hash_hex(v.block)},
                          {"choice", v.choice}});
  j["attestations"] = block->attestations.size();
  j["evidence"] = Json::array();
  for (const Evidence& e : block->evidence) {
    Json keys = Json::array();
    for (const BlsKey48& k : e.first.keys) keys.push_back(to_hex(k));
    j["evidence"].push_back({{"keys", keys}});
  }
  std::cout << j.dump() << "\n";
  return 0;
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "address") return qmar::address(argc, argv);
  if (command == "pay") return qmar::pay(argc, argv);
  if (command == "solve") return qmar::solve(argc, argv);
  if (command == "stake-keys") return qmar::stake_keys(argc, argv);
  if (command == "deposit") return qmar::deposit(argc, argv);
  if (command == "vote") return qmar::vote(argc, argv);
  if (command == "finality-vote") return qmar::finality_vote(argc, argv);
  if (command == "block-contents") return qmar::block_contents(argc, argv);
  std::cerr << "usage: qmar-test-miner address N | pay N TXID INDEX AMOUNT TO_ADDRESS FEE | solve HEIGHT BLOCK_HEX "
               "[TIME] | stake-keys S | deposit N S[:V] AMOUNT FEE TXID:INDEX:VALUE... | vote V STAKE_TXID STAKE_INDEX "
               "BLOCK CHOICE [broken] | finality-vote S ... | block-contents BLOCK_HEX\n";
  return 2;
}
