/*
 * Builds chain errors and turns them into text for people, debug output and a list of causes. The
 * factories fix the kind and fill only the payload that kind uses, and the renderers switch on the
 * kind to decide which payload to read. The helpers at the end fold other failures into Corrupt,
 * keeping only their text.
 */
#include "node/chain/chain_error.h"

#include <cstdio>

namespace qmar::chain {

namespace {

// A text in double quotes with its quotes, backslashes and control bytes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: without it, bytes from 0x80 up would count as
        // negative and be escaped, while now UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

ChainError ChainError::store(std::string message) {
  ChainError e(Kind::Store);
  e.m_text = std::move(message);
  return e;
}

ChainError ChainError::invalid(BlockError block) {
  ChainError e(Kind::Invalid);
  e.m_block = std::move(block);
  return e;
}

ChainError ChainError::corrupt(std::string sentence) {
  ChainError e(Kind::Corrupt);
  e.m_text = std::move(sentence);
  return e;
}

ChainError ChainError::refused(const char* sentence) {
  ChainError e(Kind::Refused);
  // Copies the sentence, which must not be null, so the error doesn't depend on the pointer
  // afterwards.
  e.m_text = sentence;
  return e;
}

std::string ChainError::text() const {
  switch (m_kind) {
    case Kind::Store: return "storage error: " + m_text;
    case Kind::Orphan: return "block's parent is unknown";
    case Kind::InvalidParent: return "block builds on an invalid block";
    case Kind::KnownInvalid: return "block was already found invalid";
    case Kind::Invalid: return "invalid block: " + m_block.text();
    case Kind::WrongChain:
      return "this data directory holds a different chain (another network, or an older test "
             "chain)";
    case Kind::OutdatedData:
      return "this data directory holds chain data from an older version of Quillmar; move it "
             "aside and sync again";
    case Kind::Corrupt: return "chain data is corrupt: " + m_text;
    case Kind::Refused: return m_text;
  }
  // Reached only if the kind holds a value outside the enum, as each case above returns.
  return "chain error";
}

std::string ChainError::debug() const {
  switch (m_kind) {
    // Quoting keeps a payload with line breaks or quotes on one line and inside its parentheses.
    case Kind::Store: return "Store(" + quoted(m_text) + ")";
    case Kind::Orphan: return "Orphan";
    case Kind::InvalidParent: return "InvalidParent";
    case Kind::KnownInvalid: return "KnownInvalid";
    case Kind::Invalid: return "Invalid(" + m_block.debug() + ")";
    case Kind::WrongChain: return "WrongChain";
    case Kind::OutdatedData: return "OutdatedData";
    case Kind::Corrupt: return "Corrupt(" + quoted(m_text) + ")";
    case Kind::Refused: return "Refused(" + quoted(m_text) + ")";
  }
  return "ChainError";
}

std::vector<std::string> ChainError::causes() const {
  std::vector<std::string> out;
  if (m_kind != Kind::Invalid) return out;
  out.push_back(m_block.text());
  // The source is read only for a Tx block error, and its record only for a Record source: such an
  // error gives three causes, another Tx error two, and any other block error one.
  if (m_block.kind == BlockError::Kind::Tx) {
    out.push_back(m_block.source.text());
    if (m_block.source.kind == TxError::Kind::Record) out.push_back(m_block.source.record.text());
  }
  return out;
}

ChainError corrupt_index_gap() { return ChainError::corrupt(corrupt_text::INDEX_GAP); }

ChainError corrupt_from_decode_error(const DecodeError& error) {
  return ChainError::corrupt(error.text());
}

ChainError move_aside_error(std::string_view system_error) {
  return ChainError::corrupt("could not set the old chain aside: " + std::string(system_error));
}

ChainError old_chain_error(std::string_view what) {
  return ChainError::corrupt("the old chain: " + std::string(what));
}

ChainError restoring_cancelled_block(const ChainError& inner) {
  // The inner kind is lost but its prefix stays: a Store error "disk full" reads "chain data is
  // corrupt: restoring a cancelled block: storage error: disk full".
  return ChainError::corrupt("restoring a cancelled block: " + inner.text());
}

}  // namespace qmar::chain
