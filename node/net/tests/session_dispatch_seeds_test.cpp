// The session_dispatch fuzz corpus's seeds: every kind of message in and out of place, a
// valid block on genesis with its repeats and a broken copy, downloads that stall or pass
// the in-flight cap. To write them after a format change: QMAR_WRITE_SEEDS=1 ctest -R Seeds
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"
#include "wire/message.h"
#include "wire/tests/message_samples.h"

namespace qmar {
namespace {

struct Record {
  Message message;
  std::uint8_t step = 1;  // seconds the clock moves on first
};

// Settings 0x09: an inbound node peer of protocol 31.
Bytes input(const std::vector<Record>& records, std::uint8_t settings = 0x09) {
  Bytes out{settings};
  for (const Record& r : records) {
    const Bytes payload = encode_message(r.message, 31);
    EXPECT_LT(payload.size(), 65'536u) << message_kind_name(r.message.kind());
    out.push_back(type_code(r.message.kind()));
    out.push_back(r.step);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

std::vector<Hash256> ids(std::uint8_t first, std::size_t n) {
  std::vector<Hash256> out;
  for (std::size_t i = 0; i < n; ++i) {
    Hash256 h;
    h.bytes.fill(first);
    h.bytes[0] = static_cast<std::uint8_t>(i);
    h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(h);
  }
  return out;
}

TEST(FuzzSeeds, SessionDispatchAsTheTargetReadsIt) {
  std::vector<Record> every_kind;
  for (std::size_t k = 0; k < MESSAGE_KIND_COUNT; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    if (kind == MessageKind::Hello || kind == MessageKind::Block) continue;  // an end, and too large
    every_kind.push_back({test::sample_message(kind)});
  }

  test::ChainFixture fx(test::FixtureStore::memory);
  const Block first = fx.make_block();
  Block broken = first;
  broken.header.merkle_root.bytes[0] ^= 1;

  const std::vector<Hash256> five_hundred = ids(0xa1, 500);
  const std::vector<Hash256> more = ids(0xa2, 500);

  struct Seed {
    const char* name;
    Bytes bytes;
  };
  const Seed seeds[] = {
      {"every-kind-inbound", input(every_kind)},
      {"every-kind-outbound-protocol-29", input(every_kind, 0x00)},
      {"every-kind-client", input(every_kind, 0x0b)},
      {"a-block-its-repeat-and-a-broken-copy",
       input({{Message(msg::BlockIds{{block_id(first)}})}, {Message(msg::Block{first})}, {Message(msg::Block{first})},
              {Message(msg::Block{broken})}})},
      {"in-flight-cap", input({{Message(msg::BlockIds{five_hundred})}, {Message(msg::BlockIds{more})},
                               {Message(msg::BlockIds{ids(0xa3, 1)})}})},
      {"download-stall", input({{Message(msg::BlockIds{ids(0xa4, 3)})}, {Message(msg::Ping{1}), 255},
                                {Message(msg::Ping{2}), 47}})},
      {"second-hello", input({{Message(msg::Ping{1})}, {Message(test::sample_message(MessageKind::Hello))},
                              {Message(msg::Ping{2})}})},
  };
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(test::checked_in_seed(std::string("node/net/fuzz/corpus/session_dispatch/") + s.name, s.bytes), s.bytes)
        << "out of date: QMAR_WRITE_SEEDS=1 ctest -R Seeds writes it";
  }
}

}  // namespace
}  // namespace qmar
