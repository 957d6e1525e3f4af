// Decodes a small record through the codec's readers and checks that whatever decodes
// encodes back to the same bytes.
#include <cstdlib>

#include "common/codec.h"

namespace {

struct Sample {
  std::uint8_t flag = 0;
  std::uint64_t amount = 0;
  qmar::Hash256 id;
  std::vector<qmar::Bytes> blobs;
};

qmar::DecodeResult<Sample> read_sample(qmar::Decoder& d) {
  Sample s;
  s.flag = QMAR_TRY(d.read_u8());
  if (s.flag > 1) return qmar::Err{qmar::DecodeError::invalid_value("flag must be 0 or 1")};
  s.amount = QMAR_TRY(d.read_u64());
  s.id = QMAR_TRY(d.read_hash());
  s.blobs = QMAR_TRY(d.read_list(16, [](qmar::Decoder& dec) { return dec.read_bytes(1024); }));
  return s;
}

// The same record with its blobs read in place: it must decode exactly when read_sample does,
// to the same blobs.
qmar::DecodeResult<Sample> read_sample_in_place(qmar::Decoder& d) {
  Sample s;
  s.flag = QMAR_TRY(d.read_u8());
  if (s.flag > 1) return qmar::Err{qmar::DecodeError::invalid_value("flag must be 0 or 1")};
  s.amount = QMAR_TRY(d.read_u64());
  s.id = QMAR_TRY(d.read_hash());
  QMAR_CHECK(d.read_list_into(16, s.blobs, [](qmar::Decoder& dec, qmar::Bytes& b) -> qmar::Status<qmar::DecodeError> {
    b = QMAR_TRY(dec.read_bytes(1024));
    return {};
  }));
  return s;
}

void write_sample(qmar::Encoder& e, const Sample& s) {
  e.write_u8(s.flag);
  e.write_u64(s.amount);
  e.write_hash(s.id);
  e.write_list(s.blobs, [](const qmar::Bytes& b, qmar::Encoder& enc) { enc.write_bytes(b); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, read_sample);
  auto in_place = qmar::decode_exact(input, read_sample_in_place);
  if (r.ok() != in_place.ok() || (r.ok() && r->blobs != in_place->blobs)) std::abort();
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  qmar::Encoder e;
  write_sample(e, *r);
  if (e.bytes() != qmar::Bytes(input.begin(), input.end())) std::abort();
  return 0;
}
