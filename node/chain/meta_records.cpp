/*
 * Writes and reads the small fixed-layout values of column "meta". Each encoder appends its fields
 * in one order and the matching decoder reads them in that order; nothing in the bytes names a
 * field, so the two must change together. Flags are written as 0 or 1, and any other byte is
 * refused on reading. Only the staged switch has two layouts, told apart by length alone.
 */
#include "node/chain/meta_records.h"

namespace qmar::chain {

Bytes encode_format(std::uint32_t format) {
  Encoder enc(4);
  enc.write_u32(format);
  return std::move(enc).take();
}

std::optional<std::uint32_t> decode_format(ByteSpan bytes) {
  if (bytes.size() != 4) return std::nullopt;
  Decoder dec(bytes);
  // The length check above means the read has its four bytes, so value() needs no check of its
  // own.
  return dec.read_u32().value();
}

DecodeResult<Hash256> decode_tip(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) { return d.read_hash(); });
}

Bytes encode_totals(const ChainTotals& totals) {
  Encoder enc(16);
  enc.write_u64(totals.minted);
  enc.write_u64(totals.staking_reserve);
  return std::move(enc).take();
}

DecodeResult<ChainTotals> decode_totals(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<ChainTotals> {
    ChainTotals totals;
    totals.minted = QMAR_TRY(d.read_u64());
    totals.staking_reserve = QMAR_TRY(d.read_u64());
    return totals;
  });
}

Bytes encode_fund_totals(const Hash256& tip, const FundTotals& totals) {
  Encoder enc(FUND_TOTALS_SIZE);
  enc.write_hash(tip);
  enc.write_u64(totals.dev_fund);
  enc.write_u64(totals.liquidity_pool);
  enc.write_u64(totals.staked);
  return std::move(enc).take();
}

// Reads only the tail of what encode_fund_totals writes: of the 56 bytes the caller must take off
// the first 32, the tip id, and pass the other 24.
DecodeResult<FundTotals> decode_fund_totals(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<FundTotals> {
    FundTotals totals;
    totals.dev_fund = QMAR_TRY(d.read_u64());
    totals.liquidity_pool = QMAR_TRY(d.read_u64());
    totals.staked = QMAR_TRY(d.read_u64());
    return totals;
  });
}

Bytes encode_final_epoch(std::uint64_t epoch) {
  Encoder enc(8);
  enc.write_u64(epoch);
  return std::move(enc).take();
}

DecodeResult<std::uint64_t> decode_final_epoch(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) { return d.read_u64(); });
}

void encode_finality_conflict(const FinalityConflict& c, Encoder& enc) {
  enc.write_u64(c.own_final_epoch);
  enc.write_hash(c.own_final_block);
  enc.write_u64(c.conflict_epoch);
  enc.write_hash(c.conflict_block);
  enc.write_hash(c.candidate);
  enc.write_u64(c.fork_height);
  enc.write_u8(c.has_votes ? 1 : 0);
}

Bytes finality_conflict_bytes(const FinalityConflict& conflict) {
  // The fields add up to 8 + 32 + 8 + 32 + 32 + 8 + 1 = 121; a field added to the encoder changes
  // that sum.
  Encoder enc(FINALITY_CONFLICT_SIZE);
  encode_finality_conflict(conflict, enc);
  return std::move(enc).take();
}

DecodeResult<FinalityConflict> decode_finality_conflict(Decoder& dec) {
  FinalityConflict c;
  c.own_final_epoch = QMAR_TRY(dec.read_u64());
  c.own_final_block = QMAR_TRY(dec.read_hash());
  c.conflict_epoch = QMAR_TRY(dec.read_u64());
  c.conflict_block = QMAR_TRY(dec.read_hash());
  c.candidate = QMAR_TRY(dec.read_hash());
  c.fork_height = QMAR_TRY(dec.read_u64());
  auto flag = QMAR_TRY(dec.read_u8());
  if (flag > 1) return Err{DecodeError::invalid_value("a conflict votes flag")};
  c.has_votes = flag == 1;
  return c;
}

DecodeResult<FinalityConflict> decode_finality_conflict_exact(ByteSpan bytes) {
  return decode_exact(bytes, [](Decoder& d) { return decode_finality_conflict(d); });
}

Bytes encode_staged_switch(const StagedSwitch& record) {
  // The bare id has the same bytes as the start of the longer form, so the target comes first in
  // both.
  if (!record.route) return Bytes(record.target.bytes.begin(), record.target.bytes.end());
  const StagedSwitch::Route& route = *record.route;
  Encoder enc(STAGED_SWITCH_SIZE);
  enc.write_hash(record.target);
  enc.write_hash(route.from);
  enc.write_u8(route.back ? 1 : 0);
  enc.write_u64(route.check.fork_height);
  enc.write_u64(route.check.tip_justified.epoch);
  enc.write_hash(route.check.tip_justified.block_hash);
  enc.write_u32(route.check.tip_justified.settled_height);
  enc.write_u8(route.check.better ? 1 : 0);
  return std::move(enc).take();
}

DecodeResult<StagedSwitch> decode_staged_switch(ByteSpan bytes) {
  // Any length but 32 goes to the full reader, which needs exactly 118 bytes. A value of 60 bytes
  // fails while reading `from`; it never yields a target with part of a route.
  if (bytes.size() == 32) return StagedSwitch{QMAR_TRY(decode_tip(bytes)), std::nullopt};
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<StagedSwitch> {
    // Shared by `back` and `better`, so the error does not tell which of them was bad.
    auto flag = [&d]() -> DecodeResult<bool> {
      const std::uint8_t value = QMAR_TRY(d.read_u8());
      if (value > 1) return Err{DecodeError::invalid_value("a staged switch flag")};
      return value == 1;
    };
    StagedSwitch record;
    record.target = QMAR_TRY(d.read_hash());
    StagedSwitch::Route route;
    route.from = QMAR_TRY(d.read_hash());
    route.back = QMAR_TRY(flag());
    route.check.fork_height = QMAR_TRY(d.read_u64());
    route.check.tip_justified.epoch = QMAR_TRY(d.read_u64());
    route.check.tip_justified.block_hash = QMAR_TRY(d.read_hash());
    route.check.tip_justified.settled_height = QMAR_TRY(d.read_u32());
    route.check.better = QMAR_TRY(flag());
    record.route = route;
    return record;
  });
}

}  // namespace qmar::chain
