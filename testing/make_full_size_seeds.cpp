// Writes the full-size seeds of the fuzz corpora: valid inputs as large as their limits
// allow, so that fuzzing starts where size limits bite instead of growing towards them from
// a few hundred bytes. Usage: build/qmar_make_full_size_seeds PROJECT_ROOT
//
// The seeds are checked in; the FullSizeSeeds tests keep them valid.
#include <cstdio>
#include <fstream>
#include <string>

#include "consensus/tests/full_size_fixtures.h"
#include "wire/message.h"

namespace qmar {
namespace {

void write(const std::string& root, const std::string& relative, ByteSpan bytes) {
  std::string path = root + "/" + relative;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::printf("%8zu %s\n", bytes.size(), relative.c_str());
}

// A codec_record sample at its limits: 16 blobs of 1,024 bytes.
Bytes full_codec_record() {
  Encoder e;
  e.write_u8(1);
  e.write_u64(~std::uint64_t{0});
  e.write_hash(test::filled(0xab));
  std::vector<Bytes> blobs;
  for (int i = 0; i < 16; ++i) blobs.push_back(Bytes(1024, static_cast<std::uint8_t>(i)));
  e.write_list(blobs, [](Encoder& enc, const Bytes& b) { enc.write_bytes(b); });
  return e.bytes();
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) {
  using namespace qmar;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_full_size_seeds PROJECT_ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  write(root, "common/fuzz/corpus/codec_record/full-size", full_codec_record());

  const Bytes tx = encode_tx(test::full_size_transaction());
  write(root, "consensus/fuzz/corpus/transaction_decode/full-size", tx);
  write(root, "consensus/fuzz/corpus/transaction_check/full-size", tx);

  const Block block = test::full_size_block();
  const Bytes block_bytes = encode_block(block);
  write(root, "consensus/fuzz/corpus/block_decode/full-size", block_bytes);
  write(root, "consensus/fuzz/corpus/block_check/full-size", block_bytes);

  Bytes message = {type_code(MessageKind::Block), 2};  // protocol 29 + 2
  Bytes payload = encode_message(Message(msg::Block{block}), PROTOCOL_VERSION);
  message.insert(message.end(), payload.begin(), payload.end());
  write(root, "wire/fuzz/corpus/decode_message/full-size-block", message);

  Encoder merged;
  encode_merged_mining_proof(test::full_size_merged_mining_proof(), merged);
  write(root, "consensus/fuzz/corpus/merged_mining_proof/full-size", merged.bytes());
  Encoder monero;
  encode_monero_proof(test::full_size_monero_proof(), monero);
  write(root, "consensus/fuzz/corpus/monero_proof/full-size", monero.bytes());
  return 0;
}
