/*
 * Hashes a long list into chunk roots as its items stream in, then turns the item count and roots
 * into one commitment or a serialized form. Items pass through push_chunked_item in list order,
 * and finish_chunked_list closes what remains. The resulting ChunkedList feeds chunked_list_root
 * or write_chunked_list, and read_chunked_list rebuilds it.
 */
#include "consensus/chunked_list.h"

#include <algorithm>
#include <utility>

namespace qmar {

ChunkedListBuilder::ChunkedListBuilder(const HashTag& chunk_tag)
    : m_chunk_tag(&chunk_tag), m_open(chunk_tag.begin()) {}

std::optional<Hash256> push_chunked_item(ChunkedListBuilder& b, ByteSpan item_encoding) {
  b.m_open.update(item_encoding);
  ++b.m_open_items;
  if (b.m_item_count != UINT32_MAX) ++b.m_item_count;
  if (b.m_open_items < CHUNK_ITEMS) return std::nullopt;
  Hash256 root = b.m_open.finalize();
  b.m_roots.push_back(root);
  b.m_open = b.m_chunk_tag->begin();
  b.m_open_items = 0;
  return root;
}

ChunkedListFinish finish_chunked_list(ChunkedListBuilder&& b) {
  ChunkedListFinish out;
  // An empty list, or one ending on a chunk boundary, has nothing open, so last_root stays empty:
  // 2048 items finish with two roots, 2049 with a third.
  if (b.m_open_items > 0) {
    Hash256 root = b.m_open.finalize();
    b.m_roots.push_back(root);
    out.last_root = root;
    b.m_open = b.m_chunk_tag->begin();
    b.m_open_items = 0;
  }
  out.list.item_count = b.m_item_count;
  out.list.chunk_roots = std::move(b.m_roots);
  return out;
}

ChunkedList finish_chunked_roots(ChunkedListBuilder&& b) {
  return finish_chunked_list(std::move(b)).list;
}

Hash256 chunked_list_root(const ChunkedList& list, const HashTag& list_tag) {
  Sha256 h = list_tag.begin();
  Encoder count;
  count.write_u32(list.item_count);
  h.update(count.bytes());
  for (const Hash256& r : list.chunk_roots) h.update(r);
  return h.finalize();
}

void write_chunked_list(const ChunkedList& list, Encoder& enc) {
  enc.write_u32(list.item_count);
  enc.write_list(list.chunk_roots, [](const Hash256& r, Encoder& e) { e.write_hash(r); });
}

DecodeResult<ChunkedList> read_chunked_list(Decoder& dec) {
  ChunkedList list;
  list.item_count = QMAR_TRY(dec.read_u32());
  const std::uint32_t roots = QMAR_TRY(dec.read_len(MAX_CHUNK_ROOTS));
  // Rounds up in 64 bits, as adding 1023 to a count near 2^32 would wrap in 32: 1025 items need 2
  // roots, 0 need none.
  const std::uint64_t expected = (std::uint64_t(list.item_count) + CHUNK_ITEMS - 1) / CHUNK_ITEMS;
  if (roots != expected) return Err{DecodeError::invalid_value("chunk count")};
  // Reserves no more than the remaining bytes can fill, whatever count the input claims.
  list.chunk_roots.reserve(std::min<std::size_t>(roots, dec.remaining() / 32));
  for (std::uint32_t i = 0; i < roots; ++i) list.chunk_roots.push_back(QMAR_TRY(dec.read_hash()));
  return list;
}

}  // namespace qmar
