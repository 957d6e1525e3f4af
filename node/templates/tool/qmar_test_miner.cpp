// A small wallet and miner for the functional tests (regtest keys only, never real funds):
//   qmar-test-miner address N
//       the regtest address of test key N (1 to 255), a single-key lock
//   qmar-test-miner pay N TXID INDEX AMOUNT TO_ADDRESS FEE
//       a payment of the coin TXID:INDEX (AMOUNT base units, held by key N) to TO_ADDRESS,
//       leaving FEE, signed; its hex
//   qmar-test-miner solve HEIGHT BLOCK_HEX
//       the block with its nonce (and KawPow mix) ground until its header meets its bits
// Answers go to standard output; a failure prints its reason to standard error, exit 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/address.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/secp256k1.h"
#include "consensus/block.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/sighash.h"
#include "consensus/transaction.h"
#include "node/templates/header_solver.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/randomx_engine.h"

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
  if (argc != 4) fail("solve HEIGHT BLOCK_HEX");
  const std::uint64_t height = number(argv[2]);
  const auto bytes = from_hex(argv[3]);
  if (!bytes) fail("BLOCK_HEX is not hex");
  auto block = decode_exact(*bytes, [](Decoder& d) { return decode_block(d); });
  if (!block.ok()) fail(block.error().text());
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

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "address") return qmar::address(argc, argv);
  if (command == "pay") return qmar::pay(argc, argv);
  if (command == "solve") return qmar::solve(argc, argv);
  std::cerr << "usage: qmar-test-miner address N | pay N TXID INDEX AMOUNT TO_ADDRESS FEE | solve HEIGHT BLOCK_HEX\n";
  return 2;
}
