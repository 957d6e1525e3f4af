#include "common/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "common/amount.h"
#include "common/arith.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::unhex;

TEST(Codec, FixedWidthRoundTrip) {
  const std::uint64_t values[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0xffffffffu,
                                  0x100000000ull, UINT64_MAX - 1, UINT64_MAX};
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    Encoder e;
    e.write_u8(static_cast<std::uint8_t>(v));
    e.write_u16(static_cast<std::uint16_t>(v));
    e.write_u32(static_cast<std::uint32_t>(v));
    e.write_u64(v);
    ASSERT_EQ(e.size(), 15u);
    Decoder d(e.bytes());
    EXPECT_EQ(*d.read_u8(), static_cast<std::uint8_t>(v));
    EXPECT_EQ(*d.read_u16(), static_cast<std::uint16_t>(v));
    EXPECT_EQ(*d.read_u32(), static_cast<std::uint32_t>(v));
    EXPECT_EQ(*d.read_u64(), v);
    EXPECT_TRUE(d.at_end());
  }
}

TEST(Codec, LittleEndianLayout) {
  Encoder e;
  e.write_u32(0x01020304);
  e.write_u64(0x1122334455667788ull);
  EXPECT_EQ(e.bytes(), unhex("040302018877665544332211"));
}

TEST(Codec, ShortInputIsUnexpectedEnd) {
  struct Case {
    std::size_t available;
    int width;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {31, 32}, {47, 48}, {95, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Bytes input(c.available, 0xaa);
    Decoder d(input);
    bool failed = false;
    switch (c.width) {
      case 1: failed = !d.read_u8().ok(); break;
      case 2: failed = !d.read_u16().ok(); break;
      case 4: failed = !d.read_u32().ok(); break;
      case 8: failed = !d.read_u64().ok(); break;
      case 32: failed = !d.read_hash().ok(); break;
      case 48: failed = !d.read_array48().ok(); break;
      case 96: failed = !d.read_array96().ok(); break;
    }
    EXPECT_TRUE(failed);
  }
  Bytes three(3);
  Decoder d(three);
  auto r = d.read_u32();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unexpected end of input");
}

TEST(Codec, ReadLenAgainstMaximum) {
  struct Case {
    const char* hex;
    std::uint64_t maximum;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"05000000", 5, true, ""},
      {"06000000", 5, false, "length 6 exceeds maximum 5"},
      {"00000000", 0, true, ""},
      {"ffffffff", 0xffffffffull, true, ""},
      {"ffffffff", 2000, false, "length 4294967295 exceeds maximum 2000"},
      {"050000", 5, false, "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = unhex(c.hex);
    Decoder d(in);
    auto n = d.read_len(c.maximum);
    ASSERT_EQ(n.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(n.error().text(), c.text);
    }
  }
  // The four bytes are consumed even when the length is refused.
  Bytes in = unhex("06000000aa");
  Decoder d(in);
  EXPECT_FALSE(d.read_len(5).ok());
  EXPECT_EQ(d.remaining(), 1u);
}

TEST(Codec, ReadBytesChecksLengthBeforeData) {
  Encoder e;
  e.write_len(81);
  Decoder too_long(e.bytes());  // no data at all: the length alone must fail it
  auto r = too_long.read_bytes(80);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DecodeError::too_long(81, 80));

  Encoder short_data;
  short_data.write_len(80);
  short_data.write_raw(Bytes(79, 1));
  Decoder d(short_data.bytes());
  auto s = d.read_bytes(80);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), DecodeError::Kind::UnexpectedEnd);

  Encoder good;
  good.write_bytes(Bytes{1, 2, 3});
  Decoder g(good.bytes());
  EXPECT_EQ(*g.read_bytes(3), (Bytes{1, 2, 3}));
}

TEST(Codec, WriteLenSaturates) {
  struct Case {
    std::uint64_t n;
    const char* hex;
  };
  const Case cases[] = {{0, "00000000"},
                        {4294967294ull, "feffffff"},
                        {4294967295ull, "ffffffff"},
                        {4294967296ull, "ffffffff"},
                        {UINT64_MAX, "ffffffff"}};
  for (const Case& c : cases) {
    Encoder e;
    e.write_len(c.n);
    EXPECT_EQ(e.bytes(), unhex(c.hex)) << c.n;
  }
}

DecodeResult<std::uint32_t> read_u32_item(Decoder& d) { return d.read_u32(); }

TEST(Codec, ListReading) {
  // Round trip.
  std::vector<std::uint32_t> items = {1, 2, 3};
  Encoder e;
  e.write_list(items, [](std::uint32_t v, Encoder& enc) { enc.write_u32(v); });
  Decoder d(e.bytes());
  auto got = d.read_list(3, read_u32_item);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, items);

  // A count above the maximum fails before any element is read.
  Decoder over(e.bytes());
  auto too_many = over.read_list(2, read_u32_item);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), DecodeError::too_long(3, 2));

  // Zero elements.
  Bytes zero = unhex("00000000");
  Decoder z(zero);
  auto empty = z.read_list(0, read_u32_item);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->capacity(), 0u);

  // Elements that run past the end fail with UnexpectedEnd.
  Bytes cut = unhex("03000000" "01000000" "02000000" "0300");
  Decoder c(cut);
  auto short_list = c.read_list(10, read_u32_item);
  ASSERT_FALSE(short_list.ok());
  EXPECT_EQ(short_list.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

TEST(Codec, ListReservationIsBoundedByInput) {
  // 50 million claimed elements of 4 KiB each with 8 bytes behind them: reserving what the
  // count claims would ask for about 200 GB and abort; the bound keeps it at nothing.
  using Big = ByteArray<4096>;
  Bytes in = unhex("80f0fa02" "0100000002000000");
  Decoder d(in);
  auto r = d.read_list(50'000'000, [](Decoder& dec) -> DecodeResult<Big> {
    auto b = dec.read_u8();
    if (!b.ok()) return Err{b.error()};
    return Big{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

// A list reserves its whole count when the input holds it at the records' smallest encoding,
// and no more than the input could hold when it claims more.
TEST(Codec, ListReservationIsTheCountTheInputCanHold) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::size_t input_after_count;
    std::size_t smallest_encoding;
    std::size_t reserved;
  };
  const Case cases[] = {
      {"a whole list of fixed records", 2'000, 2'000 * 249, 249, 2'000},
      {"records with more input behind them", 10, 10'000, 45, 10},
      {"a huge count with eight bytes behind it", 50'000'000, 8, 4, 2},
      {"a count with no input behind it", 1'000, 0, 16, 0},
      {"records of no size", 3, 5, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in(c.input_after_count, 0);
    Decoder d(in);
    EXPECT_EQ(d.list_reservation(c.count, c.smallest_encoding), c.reserved);
  }
}

// Reading a list into a vector's own elements takes the same counts, maxima and errors as
// read_list, leaves the decoder where read_list would, and replaces what the vector held.
TEST(Codec, ListReadingIntoElementsAgreesWithListReading) {
  struct Case {
    const char* name;
    const char* hex;
    std::uint64_t maximum;
  };
  const Case cases[] = {{"three elements", "03000000" "01000000" "02000000" "03000000", 3},
                        {"a count above the maximum", "03000000" "01000000" "02000000" "03000000", 2},
                        {"no elements", "00000000", 0},
                        {"elements past the end", "03000000" "01000000" "02000000" "0300", 10},
                        {"a cut count", "0300", 10},
                        {"bytes after the list", "01000000" "07000000" "ff", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = unhex(c.hex);
    Decoder a(in), b(in);
    auto expected = a.read_list(c.maximum, read_u32_item);
    std::vector<std::uint32_t> got = {9, 9, 9, 9, 9};
    auto status = b.read_list_into(c.maximum, got, [](Decoder& d, std::uint32_t& v) -> Status<DecodeError> {
      v = QMAR_TRY(d.read_u32());
      return {};
    });
    ASSERT_EQ(status.ok(), expected.ok());
    EXPECT_EQ(b.position(), a.position());
    if (expected.ok()) {
      EXPECT_EQ(got, *expected);
    } else {
      EXPECT_EQ(status.error(), expected.error());
    }
  }
}

TEST(Codec, ListReadingIntoElementsReservesWhatTheInputBacks) {
  // As for read_list: 50 million claimed elements of 4 KiB with 8 bytes behind them.
  using Big = ByteArray<4096>;
  Bytes in = unhex("80f0fa02" "0100000002000000");
  Decoder d(in);
  std::vector<Big> items;
  auto r = d.read_list_into(50'000'000, items, [](Decoder& dec, Big&) -> Status<DecodeError> {
    QMAR_CHECK(dec.read_u8());
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::UnexpectedEnd);
  // Grown from nothing as the nine elements came (eight read, the ninth cut), never reserved
  // for the count.
  EXPECT_LT(items.capacity(), 64u);
}

TEST(Codec, DecodeExact) {
  auto reader = [](Decoder& d) { return d.read_u32(); };
  EXPECT_EQ(*decode_exact(unhex("2a000000"), reader), 42u);
  auto trailing = decode_exact(unhex("2a00000000"), reader);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text(), "trailing bytes after value");
  auto truncated = decode_exact(unhex("2a0000"), reader);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().text(), "unexpected end of input");
}

TEST(Codec, DecodeErrorTexts) {
  EXPECT_EQ(DecodeError::too_long(2001, 2000).text(), "length 2001 exceeds maximum 2000");
  EXPECT_EQ(DecodeError::invalid_value("coinbase flag must be 0 or 1").text(),
            "invalid value: coinbase flag must be 0 or 1");
}

TEST(Codec, MulDiv) {
  struct Case {
    std::uint64_t a, b, c;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {UINT64_MAX, UINT64_MAX, 1, std::nullopt},
      {5, 0, 0, std::nullopt},
      {7, 3, 2, 10},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, 2, 2, UINT64_MAX},
      {UINT64_MAX, 3, 2, std::nullopt},
      {0, UINT64_MAX, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c);
    EXPECT_EQ(mul_div(c.a, c.b, c.c), c.want);
  }
}

TEST(Codec, FormatAmount) {
  struct Case {
    Amount a;
    const char* text;
  };
  const Case cases[] = {{0, "0.00000000 QMAR"},
                        {1, "0.00000001 QMAR"},
                        {150'000'000, "1.50000000 QMAR"},
                        {MAX_SUPPLY, "21000000.00000000 QMAR"},
                        {UINT64_MAX, "184467440737.09551615 QMAR"}};
  for (const Case& c : cases) EXPECT_EQ(format_amount(c.a), c.text);
}

TEST(Codec, CheckedAddAmount) {
  EXPECT_EQ(checked_add_amount(1, 2), 3u);
  EXPECT_EQ(checked_add_amount(MAX_SUPPLY, 0), MAX_SUPPLY);
  EXPECT_EQ(checked_add_amount(MAX_SUPPLY, 1), std::nullopt);
  EXPECT_EQ(checked_add_amount(UINT64_MAX, UINT64_MAX), std::nullopt);
}

// An encoder's bytes are exactly those written, read at any point and written on after,
// through every way its buffer grows: from nothing, inside a reservation, past one; and a
// field copied from the encoder's own bytes just as the buffer must move.
TEST(Codec, EncoderBytesAreWhatWasWritten) {
  struct Case {
    const char* name;
    std::size_t reserve;
  };
  for (const Case c : {Case{"grown from nothing", 0}, Case{"within its reservation", 1 << 20},
                       Case{"past its reservation", 100}}) {
    SCOPED_TRACE(c.name);
    Encoder e(c.reserve);
    Bytes expected;
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 3'000; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      const std::size_t n = static_cast<std::size_t>(x >> 40) % 1'000;
      const Bytes field(n, static_cast<std::uint8_t>(x >> 32));
      switch (x >> 61) {
        case 0:
          e.write_u8(static_cast<std::uint8_t>(x >> 24));
          expected.push_back(static_cast<std::uint8_t>(x >> 24));
          break;
        case 1:
        case 2: {
          e.write_u32(static_cast<std::uint32_t>(x >> 16));
          for (int k = 0; k < 4; ++k) expected.push_back(static_cast<std::uint8_t>(x >> (16 + 8 * k)));
          e.write_u64(x);
          for (int k = 0; k < 8; ++k) expected.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
          e.write_u16(static_cast<std::uint16_t>(x >> 8));
          for (int k = 0; k < 2; ++k) expected.push_back(static_cast<std::uint8_t>(x >> (8 + 8 * k)));
          break;
        }
        case 3:
          e.write_raw(field);
          expected.insert(expected.end(), field.begin(), field.end());
          break;
        case 4:
          e.write_bytes(field);
          for (int k = 0; k < 4; ++k) expected.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
          expected.insert(expected.end(), field.begin(), field.end());
          break;
        case 5: {
          // The encoder's own last bytes again: its buffer is full once read, so this grows it.
          const ByteSpan own(e.bytes());
          const std::size_t k = std::min(n, own.size());
          e.write_raw(own.last(k));
          const Bytes tail(expected.end() - static_cast<std::ptrdiff_t>(k), expected.end());
          expected.insert(expected.end(), tail.begin(), tail.end());
          break;
        }
        default:
          ASSERT_EQ(e.size(), expected.size());
          ASSERT_EQ(e.bytes(), expected) << "after " << i << " writes";
      }
    }
    EXPECT_EQ(e.size(), expected.size());
    EXPECT_EQ(e.bytes(), expected);
    EXPECT_EQ(std::move(e).take(), expected);
    EXPECT_EQ(e.size(), 0u);
    e.write_u32(0x04030201);
    EXPECT_EQ(e.bytes(), (Bytes{1, 2, 3, 4}));
    // Moved from, by construction or assignment, mid-write: what moved goes on as it was,
    // and the encoder left behind is an empty one that takes writes.
    e.write_u8(5);
    Encoder moved(std::move(e));
    EXPECT_EQ(e.size(), 0u);
    e.write_u16(0x0706);
    EXPECT_EQ(e.bytes(), (Bytes{6, 7}));
    moved.write_u8(6);
    EXPECT_EQ(moved.bytes(), (Bytes{1, 2, 3, 4, 5, 6}));
    Encoder assigned;
    assigned = std::move(moved);
    moved.write_u8(9);
    EXPECT_EQ(moved.bytes(), (Bytes{9}));
    EXPECT_EQ(assigned.size(), 6u);
  }
}

// The codec_record fuzz corpus's full-size seed: the sample record of that target (a flag,
// an amount, a hash and a list of blobs) at its limits, 16 blobs of 1,024 bytes.
TEST(FullSizeSeeds, CodecRecordAtItsLimits) {
  Encoder e;
  e.write_u8(1);
  e.write_u64(~std::uint64_t{0});
  e.write_hash(test::filled_hash(0xab));
  std::vector<Bytes> blobs;
  for (int i = 0; i < 16; ++i) blobs.push_back(Bytes(1024, static_cast<std::uint8_t>(i)));
  e.write_list(blobs, [](const Bytes& b, Encoder& enc) { enc.write_bytes(b); });
  EXPECT_EQ(e.bytes().size(), 16'493u);
  EXPECT_EQ(test::checked_in_seed("common/fuzz/corpus/codec_record/full-size", e.bytes()), e.bytes())
      << "out of date: QMAR_WRITE_SEEDS=1 ctest -R Seeds writes it";
}

}  // namespace
}  // namespace qmar
