/*
 * Turns peer messages into payload bytes and back, giving each kind a write overload and a read
 * path that must agree field by field. Encoding visits the message's variant and appends to an
 * Encoder; decoding maps the type code to a kind, then runs that kind's reader over the payload
 * and expects it to use up every byte. The protocol number travels down both paths but changes the
 * layout of Headers alone. Count and value limits are applied while decoding, whereas encoding
 * checks none of them. Message equality compares encodings.
 */
#include <algorithm>

#include "wire/message.h"

namespace qmar {

namespace {

// ---- Shared pieces ----

void write_port(std::uint16_t port, Encoder& e) {
  // High byte first: port 8080 (0x1F90) goes out as 0x1F, 0x90. read_port assembles the pair in
  // the same order, so the two must change together.
  e.write_u8(static_cast<std::uint8_t>(port >> 8));
  e.write_u8(static_cast<std::uint8_t>(port));
}

DecodeResult<std::uint16_t> read_port(Decoder& d) {
  ByteArray<2> b = QMAR_TRY(d.read_array<2>());
  // b[0] is promoted to int before the shift, so no bits are lost: 0x1F, 0x90 gives 0x1F00 | 0x90
  // = 8080. Port 0 is accepted like the rest, so a caller that needs a usable port must test for
  // it.
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

void write_proven_list(const std::vector<HeaderWithProof>& headers, Encoder& e) {
  e.write_list(headers, encode_header_with_proof);
}

DecodeResult<std::vector<HeaderWithProof>> read_proven_list(Decoder& d) {
  // Both ProvenHeaders and ProvenHeadersNumbered read through here, so a change of the cap or of
  // the entry layout reaches the two kinds at once.
  return d.read_list(MAX_HEADERS_LIST, SMALLEST_HEADER_WITH_PROOF_ENCODING,
                     [](Decoder& x) { return decode_header_with_proof(x); });
}

void write_attestations(const std::vector<Attestation>& list, Encoder& e) {
  e.write_list(list, encode_attestation);
}

void write_evidence_list(const std::vector<Evidence>& list, Encoder& e) {
  e.write_list(list, encode_evidence);
}

// ---- Encoding, one overload per kind ----

struct PayloadWriter {
  // The caller's encoder, which must outlive this visitor; each overload appends to it. std::visit
  // compiles only if there is an overload for every alternative of MessageVariant, so a new kind
  // cannot be left out here unnoticed.
  Encoder& e;
  // The receiver's version, not the sender's own. Only the Headers overload looks at it.
  std::uint32_t protocol;

  void operator()(const msg::Hello& m) const {
    e.write_u32(m.protocol);
    e.write_u64(m.tip_height);
    e.write_u64(m.nonce);
    // Two flags share one byte: 0 for a non-client, 1 for a client without chat, 2 for a client
    // with chat. A chat flag set on a non-client is not sent, so such a Hello decodes with chat
    // false. As a Message it also equals one without the flag, although msg::Hello's own
    // comparison tells them apart.
    e.write_u8(!m.client ? 0 : (m.chat ? 2 : 1));
  }
  // An empty payload: the type code alone carries the meaning. The reader consumes nothing either,
  // so even one byte of payload makes the message fail to decode.
  void operator()(const msg::HelloAck&) const {}
  void operator()(const msg::GetBlockIds& m) const { write_hash_list(m.locator, e); }
  void operator()(const msg::BlockIds& m) const { write_hash_list(m.ids, e); }
  void operator()(const msg::GetBlocks& m) const { write_hash_list(m.ids, e); }
  void operator()(const msg::Block& m) const { encode_block(m.block, e); }
  void operator()(const msg::Transaction& m) const { encode_tx(m.transaction, e); }
  void operator()(const msg::Ping& m) const { e.write_u64(m.nonce); }
  void operator()(const msg::Pong& m) const { e.write_u64(m.nonce); }
  void operator()(const msg::BlockVote& m) const { encode_block_vote(m.vote, e); }
  void operator()(const msg::GetProvenHeaders& m) const { write_hash_list(m.locator, e); }
  void operator()(const msg::ProvenHeaders& m) const { write_proven_list(m.headers, e); }
  void operator()(const msg::GetHeaders& m) const {
    e.write_u32(m.request);
    write_hash_list(m.locator, e);
  }
  void operator()(const msg::Headers& m) const {
    e.write_u32(m.request);
    // Nothing in the payload says which layout was used, so this test must stay the same as the
    // one in read_headers, with both ends passing the same version.
    if (protocol >= HEADER_DIGEST_PROTOCOL) {
      e.write_list(m.headers, encode_header_with_digest);
    } else {
      // The digest is dropped for older receivers and comes back as zero when they decode. The
      // header's format is not looked at here, though read_headers refuses format 5 and later in
      // this layout.
      e.write_list(m.headers, [](const HeaderWithProofDigest& h, Encoder& x) { encode_header(h.header, x); });
    }
  }
  void operator()(const msg::GetProvenHeadersNumbered& m) const {
    e.write_u32(m.request);
    write_hash_list(m.locator, e);
  }
  void operator()(const msg::ProvenHeadersNumbered& m) const {
    e.write_u32(m.request);
    write_proven_list(m.headers, e);
  }
  void operator()(const msg::TipNotice& m) const {
    e.write_hash(m.tip);
    e.write_u64(m.justified_epoch);
  }
  void operator()(const msg::FinalityVote& m) const {
    encode_attestation(m.attestation, e);
    e.write_array(m.signer);
  }
  void operator()(const msg::Evidence& m) const { encode_evidence(m.evidence, e); }
  void operator()(const msg::GetBlockFinality& m) const { e.write_hash(m.block_id); }
  void operator()(const msg::BlockFinality& m) const {
    e.write_hash(m.block_id);
    // Each list carries its own count, so an empty list still takes up space and the evidence can
    // be found after zero attestations. Swapping the two lines would break the reader, which
    // expects this order.
    write_attestations(m.attestations, e);
    write_evidence_list(m.evidence, e);
  }
  void operator()(const msg::GetFilters& m) const {
    e.write_u64(m.start_height);
    e.write_u32(m.count);
  }
  void operator()(const msg::Filters& m) const {
    e.write_u64(m.start_height);
    e.write_list(m.entries, write_filter_entry);
  }
  void operator()(const msg::GetBlockVotesRecord& m) const { e.write_hash(m.block_id); }
  void operator()(const msg::BlockVotesRecord& m) const {
    e.write_hash(m.block_id);
    e.write_list(m.votes, encode_block_vote);
    encode_block_commitments(m.commitments, e);
    write_flag(m.cancels_parent, e);
  }
  void operator()(const msg::GetBlockTxPage& m) const {
    e.write_hash(m.block_id);
    e.write_u32(m.page);
  }
  void operator()(const msg::BlockTxPage& m) const {
    e.write_hash(m.block_id);
    e.write_u32(m.page);
    write_flag(m.last, e);
    e.write_hash(m.value);
    e.write_list(m.entries, write_block_tx_entry);
  }
  void operator()(const msg::GetSnapshotPage& m) const {
    e.write_hash(m.block_id);
    e.write_u32(m.page);
  }
  void operator()(const msg::SnapshotPage& m) const { write_snapshot_page(m.body, e); }
  void operator()(const msg::GetAddresses&) const {}
  void operator()(const msg::Addresses& m) const {
    e.write_list(m.entries, [](const PeerAddressEntry& a, Encoder& x) { write_peer_address(a.address, a.time, x); });
  }
  void operator()(const msg::ListenPort& m) const { write_port(m.port, e); }
  void operator()(const msg::StatsNote& m) const {
    e.write_array(m.daily_id);
    e.write_bytes(m.release);
  }
  void operator()(const msg::CheckReachability& m) const { write_port(m.port, e); }
  void operator()(const msg::ReachabilityResult& m) const { write_flag(m.reachable, e); }
  void operator()(const msg::GetSnapshotHead& m) const { e.write_hash(m.block_id); }
  void operator()(const msg::SnapshotHead& m) const {
    e.write_hash(m.block_id);
    // The flag comes first because the reader has no other sign of whether a record follows.
    // Without a head the payload ends right here. RelayStatus marks its optional record in the
    // same way.
    write_flag(m.head.has_value(), e);
    if (m.head) write_snapshot_head(*m.head, e);
  }
  void operator()(const msg::GetMempool&) const {}
  void operator()(const msg::MempoolIds& m) const { write_hash_list(m.txids, e); }
  void operator()(const msg::GetTransactions& m) const { write_hash_list(m.txids, e); }
  void operator()(const msg::GetStakingInfo&) const {}
  void operator()(const msg::StakingInfo& m) const { write_staking_info(m.record, e); }
  void operator()(const msg::GetRelayStatus&) const {}
  void operator()(const msg::RelayStatus& m) const {
    write_flag(m.status.has_value(), e);
    if (m.status) write_relay_status(*m.status, e);
  }
  void operator()(const msg::RelayPost& m) const {
    e.write_hash(m.relay_id);
    e.write_bytes(m.envelope);
    e.write_u64(m.stamp_nonce);
  }
  void operator()(const msg::RelayPostResult& m) const {
    e.write_hash(m.relay_id);
    e.write_hash(m.envelope_hash);
    e.write_u8(m.outcome);
  }
  void operator()(const msg::RelayFetch& m) const {
    e.write_list(m.proofs, write_owner_proof);
    e.write_u64(m.cursor);
  }
  void operator()(const msg::RelayItems& m) const {
    e.write_list(m.items, write_relay_item);
    write_flag(m.more, e);
  }
  void operator()(const msg::RelayRemove& m) const {
    write_owner_proof(m.proof, e);
    write_hash_list(m.hashes, e);
  }
};

// ---- Decoding, one reader per kind ----

using MessageResult = DecodeResult<Message>;

// The protocol field is taken as it arrives. It is compared neither with MIN_PROTOCOL_VERSION nor
// with the version used for decoding, so a caller that relies on it has to check it.
MessageResult read_hello(Decoder& d) {
  msg::Hello m;
  m.protocol = QMAR_TRY(d.read_u32());
  m.tip_height = QMAR_TRY(d.read_u64());
  m.nonce = QMAR_TRY(d.read_u64());
  // Reverses the role byte of the writer; 0 keeps both flags at their false defaults. Values from
  // 3 up are refused rather than mapped to a known role, because re-encoding would then give a
  // different byte from the one received.
  switch (QMAR_TRY(d.read_u8())) {
    case 0:
      break;
    case 1:
      m.client = true;
      break;
    case 2:
      m.client = true;
      m.chat = true;
      break;
    default:
      return Err{DecodeError::invalid_value("client role")};
  }
  return Message(std::move(m));
}

// Produces the same struct from either layout, so later code need not know which one arrived. The
// sender's version has to be right: the entries differ in size, and a wrong version would split
// the bytes at the wrong places.
MessageResult read_headers(Decoder& d, std::uint32_t protocol) {
  msg::Headers m;
  m.request = QMAR_TRY(d.read_u32());
  if (protocol >= HEADER_DIGEST_PROTOCOL) {
    m.headers = QMAR_TRY(d.read_list(MAX_HEADERS_LIST, HEADER_WITH_DIGEST_SIZE, decode_header_with_digest));
    return Message(std::move(m));
  }
  // Read into a separate list first, since these entries lack the digest that the message's own
  // entry type holds.
  std::vector<BlockHeader> bare =
      QMAR_TRY(d.read_list(MAX_HEADERS_LIST, BLOCK_HEADER_SIZE, [](Decoder& x) { return decode_header(x); }));
  for (const BlockHeader& h : bare) {
    // A single header of format 5 or later rejects the whole message, not just that entry. The
    // loop finishes before any entry is converted, so no partial list is returned. Senders at 30
    // and above skip this check.
    if (header_format(h.version) >= HEADER_FORMAT_5) return Err{DecodeError::invalid_value(FORMAT_5_HEADER_FROM_29)};
  }
  m.headers.reserve(bare.size());
  // The zero digest means that none was sent and must not be taken for a computed one. Encoding at
  // 29 leaves it out and restores the received bytes, while encoding at 30 or later writes the
  // zeros out.
  for (const BlockHeader& h : bare) m.headers.push_back(HeaderWithProofDigest{h, Hash256{}});
  return Message(std::move(m));
}

MessageResult read_block_tx_page(Decoder& d) {
  msg::BlockTxPage m;
  m.block_id = QMAR_TRY(d.read_hash());
  m.page = QMAR_TRY(d.read_u32());
  m.last = QMAR_TRY(read_flag(d));
  m.value = QMAR_TRY(d.read_hash());
  // The four bytes of the list's count do not weigh against the page limit. If the count starts at
  // offset 69, the entries start at 73 and that is the value kept. This must be taken before
  // read_list moves the position.
  const std::size_t before = d.position() + 4;  // after the count
  m.entries = QMAR_TRY(
      d.read_list(MAX_BLOCK_TX_ENTRIES, SMALLEST_BLOCK_TX_ENTRY_ENCODING, [](Decoder& x) { return read_block_tx_entry(x); }));
  // The entries decode canonically, so the bytes they took are their encoded sizes.
  if (d.position() - before > MAX_BLOCK_TX_PAGE_BYTES) return Err{DecodeError::invalid_value("page too large")};
  return Message(std::move(m));
}

MessageResult read_relay_items(Decoder& d) {
  msg::RelayItems m;
  m.items = QMAR_TRY(d.read_list(MAX_RELAY_ITEMS, SMALLEST_RELAY_ITEM_ENCODING, [](Decoder& x) { return read_relay_item(x); }));
  std::uint64_t envelope_bytes = 0;
  // Only envelope bytes count towards the reply limit, not the other fields of an item.
  // Twenty-four envelopes of 21,504 bytes make 516,096 and fit within 524,288; a twenty-fifth
  // brings the sum to 537,600 and the reply is refused.
  for (const RelayItem& item : m.items) envelope_bytes += item.envelope.size();
  if (envelope_bytes > MAX_RELAY_REPLY_BYTES) return Err{DecodeError::invalid_value("reply too large")};
  m.more = QMAR_TRY(read_flag(d));
  return Message(std::move(m));
}

// Reads the fields of one kind in the order PayloadWriter writes them. It does not check that the
// payload ends there; decode_exact in decode_message does. Each case must build the struct that
// matches its label, because Message::kind() comes from the variant index and not from the kind
// passed in.
MessageResult read_payload(MessageKind kind, Decoder& d, std::uint32_t protocol) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a reader.
  switch (kind) {
    case MessageKind::Hello:
      return read_hello(d);
    case MessageKind::HelloAck:
      return Message(msg::HelloAck{});
    case MessageKind::GetBlockIds:
      return Message(msg::GetBlockIds{QMAR_TRY(read_hash_list(d, MAX_LOCATOR_IDS))});
    case MessageKind::BlockIds:
      return Message(msg::BlockIds{QMAR_TRY(read_hash_list(d, MAX_BLOCK_ID_LIST))});
    case MessageKind::GetBlocks:
      return Message(msg::GetBlocks{QMAR_TRY(read_hash_list(d, MAX_BLOCK_ID_LIST))});
    case MessageKind::Block:
      return Message(msg::Block{QMAR_TRY(decode_block(d))});
    case MessageKind::Transaction:
      return Message(msg::Transaction{QMAR_TRY(decode_tx(d))});
    case MessageKind::Ping:
      return Message(msg::Ping{QMAR_TRY(d.read_u64())});
    case MessageKind::Pong:
      return Message(msg::Pong{QMAR_TRY(d.read_u64())});
    case MessageKind::BlockVote:
      return Message(msg::BlockVote{QMAR_TRY(decode_block_vote(d))});
    case MessageKind::GetProvenHeaders:
      return Message(msg::GetProvenHeaders{QMAR_TRY(read_hash_list(d, MAX_LOCATOR_IDS))});
    case MessageKind::ProvenHeaders:
      return Message(msg::ProvenHeaders{QMAR_TRY(read_proven_list(d))});
    case MessageKind::GetHeaders: {
      msg::GetHeaders m;
      m.request = QMAR_TRY(d.read_u32());
      m.locator = QMAR_TRY(read_hash_list(d, MAX_LOCATOR_IDS));
      return Message(std::move(m));
    }
    case MessageKind::Headers:
      return read_headers(d, protocol);
    case MessageKind::GetProvenHeadersNumbered: {
      msg::GetProvenHeadersNumbered m;
      m.request = QMAR_TRY(d.read_u32());
      m.locator = QMAR_TRY(read_hash_list(d, MAX_LOCATOR_IDS));
      return Message(std::move(m));
    }
    case MessageKind::ProvenHeadersNumbered: {
      msg::ProvenHeadersNumbered m;
      m.request = QMAR_TRY(d.read_u32());
      m.headers = QMAR_TRY(read_proven_list(d));
      return Message(std::move(m));
    }
    case MessageKind::TipNotice: {
      msg::TipNotice m;
      m.tip = QMAR_TRY(d.read_hash());
      m.justified_epoch = QMAR_TRY(d.read_u64());
      return Message(m);
    }
    case MessageKind::FinalityVote: {
      msg::FinalityVote m;
      m.attestation = QMAR_TRY(decode_attestation(d));
      m.signer = QMAR_TRY(d.read_array48());
      return Message(std::move(m));
    }
    case MessageKind::Evidence:
      return Message(msg::Evidence{QMAR_TRY(decode_evidence(d))});
    case MessageKind::GetBlockFinality:
      return Message(msg::GetBlockFinality{QMAR_TRY(d.read_hash())});
    case MessageKind::BlockFinality: {
      msg::BlockFinality m;
      m.block_id = QMAR_TRY(d.read_hash());
      // Attestations and evidence are capped separately, so a full list of one leaves the
      // allowance of the other untouched.
      m.attestations = QMAR_TRY(d.read_list(MAX_FINALITY_ATTESTATIONS, SMALLEST_ATTESTATION_ENCODING,
                                            [](Decoder& x) { return decode_attestation(x); }));
      m.evidence = QMAR_TRY(
          d.read_list(MAX_FINALITY_EVIDENCE, SMALLEST_EVIDENCE_ENCODING, [](Decoder& x) { return decode_evidence(x); }));
      return Message(std::move(m));
    }
    case MessageKind::GetFilters: {
      msg::GetFilters m;
      m.start_height = QMAR_TRY(d.read_u64());
      m.count = QMAR_TRY(d.read_u32());
      return Message(m);
    }
    case MessageKind::Filters: {
      msg::Filters m;
      m.start_height = QMAR_TRY(d.read_u64());
      m.entries = QMAR_TRY(d.read_list(MAX_FILTER_ENTRIES, [](Decoder& x) { return read_filter_entry(x); }));
      return Message(std::move(m));
    }
    case MessageKind::GetBlockVotesRecord:
      return Message(msg::GetBlockVotesRecord{QMAR_TRY(d.read_hash())});
    case MessageKind::BlockVotesRecord: {
      msg::BlockVotesRecord m;
      m.block_id = QMAR_TRY(d.read_hash());
      m.votes = QMAR_TRY(d.read_list(MAX_RECORD_VOTES, BLOCK_VOTE_SIZE, [](Decoder& x) { return decode_block_vote(x); }));
      m.commitments = QMAR_TRY(decode_block_commitments(d));
      m.cancels_parent = QMAR_TRY(read_flag(d));
      return Message(std::move(m));
    }
    case MessageKind::GetBlockTxPage: {
      msg::GetBlockTxPage m;
      m.block_id = QMAR_TRY(d.read_hash());
      m.page = QMAR_TRY(d.read_u32());
      return Message(m);
    }
    case MessageKind::BlockTxPage:
      return read_block_tx_page(d);
    case MessageKind::GetSnapshotPage: {
      msg::GetSnapshotPage m;
      m.block_id = QMAR_TRY(d.read_hash());
      m.page = QMAR_TRY(d.read_u32());
      return Message(m);
    }
    case MessageKind::SnapshotPage:
      return Message(msg::SnapshotPage{QMAR_TRY(read_snapshot_page(d))});
    case MessageKind::GetAddresses:
      return Message(msg::GetAddresses{});
    case MessageKind::Addresses:
      return Message(msg::Addresses{QMAR_TRY(
          d.read_list(MAX_ADDRESS_ENTRIES, PEER_ADDRESS_ENTRY_SIZE, [](Decoder& x) { return read_peer_address(x); }))});
    case MessageKind::ListenPort:
      return Message(msg::ListenPort{QMAR_TRY(read_port(d))});
    case MessageKind::StatsNote: {
      msg::StatsNote m;
      m.daily_id = QMAR_TRY(d.read_array<16>());
      m.release = QMAR_TRY(d.read_bytes(MAX_RELEASE_TEXT));
      return Message(std::move(m));
    }
    case MessageKind::CheckReachability:
      return Message(msg::CheckReachability{QMAR_TRY(read_port(d))});
    case MessageKind::ReachabilityResult:
      return Message(msg::ReachabilityResult{QMAR_TRY(read_flag(d))});
    case MessageKind::GetSnapshotHead:
      return Message(msg::GetSnapshotHead{QMAR_TRY(d.read_hash())});
    case MessageKind::SnapshotHead: {
      msg::SnapshotHead m;
      m.block_id = QMAR_TRY(d.read_hash());
      // A clear flag leaves head empty, which is a valid answer and not an error. A set flag makes
      // the record mandatory, so a payload that stops after it fails.
      if (QMAR_TRY(read_flag(d))) m.head = QMAR_TRY(read_snapshot_head(d));
      return Message(std::move(m));
    }
    case MessageKind::GetMempool:
      return Message(msg::GetMempool{});
    case MessageKind::MempoolIds:
      return Message(msg::MempoolIds{QMAR_TRY(read_hash_list(d, MAX_MEMPOOL_IDS))});
    case MessageKind::GetTransactions:
      return Message(msg::GetTransactions{QMAR_TRY(read_hash_list(d, MAX_TRANSACTION_REQUEST))});
    case MessageKind::GetStakingInfo:
      return Message(msg::GetStakingInfo{});
    case MessageKind::StakingInfo:
      return Message(msg::StakingInfo{QMAR_TRY(read_staking_info(d))});
    case MessageKind::GetRelayStatus:
      return Message(msg::GetRelayStatus{});
    case MessageKind::RelayStatus: {
      msg::RelayStatus m;
      if (QMAR_TRY(read_flag(d))) m.status = QMAR_TRY(read_relay_status(d));
      return Message(m);
    }
    case MessageKind::RelayPost: {
      msg::RelayPost m;
      m.relay_id = QMAR_TRY(d.read_hash());
      m.envelope = QMAR_TRY(d.read_bytes(MAX_RELAY_ENVELOPE));
      m.stamp_nonce = QMAR_TRY(d.read_u64());
      return Message(std::move(m));
    }
    case MessageKind::RelayPostResult: {
      msg::RelayPostResult m;
      m.relay_id = QMAR_TRY(d.read_hash());
      m.envelope_hash = QMAR_TRY(d.read_hash());
      m.outcome = QMAR_TRY(d.read_u8());
      // Outcomes 0 to 9 pass and 10 is the first refused. The writer sends the byte unchecked, so
      // a new outcome needs RELAY_OUTCOME_COUNT raised on the receiving side before anyone sends
      // it.
      if (m.outcome >= RELAY_OUTCOME_COUNT) return Err{DecodeError::invalid_value("post result")};
      return Message(m);
    }
    case MessageKind::RelayFetch: {
      msg::RelayFetch m;
      m.proofs = QMAR_TRY(d.read_list(MAX_OWNER_PROOFS, [](Decoder& x) { return read_owner_proof(x); }));
      m.cursor = QMAR_TRY(d.read_u64());
      return Message(std::move(m));
    }
    case MessageKind::RelayItems:
      return read_relay_items(d);
    case MessageKind::RelayRemove: {
      msg::RelayRemove m;
      m.proof = QMAR_TRY(read_owner_proof(d));
      m.hashes = QMAR_TRY(read_hash_list(d, MAX_RELAY_REMOVE_HASHES));
      return Message(std::move(m));
    }
  }
  // Reached only by a kind that has no case above. It surfaces as a Decode error, not as
  // UnknownType, since the type code had already been recognised.
  return Err{DecodeError::invalid_value("message kind")};
}

}  // namespace

bool operator==(const Message& a, const Message& b) {
  // The kinds must be compared as well because payloads carry no type code: a Ping and a Pong with
  // nonce 7 have identical bytes. Encoding at PROTOCOL_VERSION keeps header digests in the
  // comparison, which protocol 29 would drop. When the kinds match, both messages are encoded in
  // full, which is costly for large blocks or pages.
  return a.kind() == b.kind() && encode_message(a, PROTOCOL_VERSION) == encode_message(b, PROTOCOL_VERSION);
}

void encode_message_into(const Message& message, std::uint32_t protocol, Encoder& enc) {
  // The temporary visitor lives until std::visit returns, so its reference to enc stays valid
  // throughout.
  std::visit(PayloadWriter{enc, protocol}, message.body());
}

Bytes encode_message(const Message& message, std::uint32_t protocol) {
  Encoder enc;
  encode_message_into(message, protocol, enc);
  // Hands over the encoder's result as an rvalue; enc is not used again.
  return std::move(enc).take();
}

Result<Message, WireError> decode_message(std::uint8_t type_code, ByteSpan payload, std::uint32_t protocol) {
  std::optional<MessageKind> kind = kind_of_type_code(type_code);
  // Settled before the payload is touched, so an unknown code gives UnknownType whatever bytes
  // follow it. Callers can thereby tell a kind they do not know from a malformed message of a
  // known kind.
  if (!kind) return Err{WireError::unknown_type(type_code)};
  DecodeResult<Message> decoded =
      decode_exact(payload, [&](Decoder& d) { return read_payload(*kind, d, protocol); });
  if (!decoded.ok()) return Err{WireError::decode(decoded.error())};
  return std::move(decoded).value();
}

}  // namespace qmar
