// Long lists committed in chunks of 1024 item encodings: a chunk root per chunk (tagged with
// the list's chunk tag over the items' encodings back to back), and a list root over the
// item count and the chunk roots (tagged with the list tag). The builder hashes each chunk as
// its items arrive, so a list of millions of items is committed without holding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"

namespace qmar {

inline constexpr std::size_t CHUNK_ITEMS = 1024;
inline constexpr std::size_t MAX_CHUNK_ROOTS = 8192;

// The opening of a chunked list: exactly ceil(item_count / 1024) chunk roots.
struct ChunkedList {
  std::uint32_t item_count = 0;
  std::vector<Hash256> chunk_roots;

  friend bool operator==(const ChunkedList&, const ChunkedList&) = default;
};

class ChunkedListBuilder;

struct ChunkedListFinish {
  std::optional<Hash256> last_root;  // the root of the partial chunk closed by finishing
  ChunkedList list;
};

// The running state of one chunked commitment.
class ChunkedListBuilder {
 public:
  explicit ChunkedListBuilder(const HashTag& chunk_tag);

  const HashTag& chunk_tag() const { return *m_chunk_tag; }
  std::size_t open_items() const { return m_open_items; }
  const std::vector<Hash256>& chunk_roots() const { return m_roots; }
  // Saturates at 0xFFFFFFFF.
  std::uint32_t item_count() const { return m_item_count; }

 private:
  friend std::optional<Hash256> push_chunked_item(ChunkedListBuilder&, ByteSpan);
  friend ChunkedListFinish finish_chunked_list(ChunkedListBuilder&&);

  const HashTag* m_chunk_tag;
  Sha256 m_open;  // the chunk tag's prefix and the open chunk's items so far
  std::size_t m_open_items = 0;
  std::vector<Hash256> m_roots;
  std::uint32_t m_item_count = 0;
};

// Appends one item's encoding; returns the chunk root when this item closes a chunk.
std::optional<Hash256> push_chunked_item(ChunkedListBuilder& builder, ByteSpan item_encoding);

// Closes the open chunk when it holds at least one item.
ChunkedListFinish finish_chunked_list(ChunkedListBuilder&& builder);
ChunkedList finish_chunked_roots(ChunkedListBuilder&& builder);

// tagged_hash(list_tag, u32 item count || chunk roots).
Hash256 chunked_list_root(const ChunkedList& list, const HashTag& list_tag);

// u32 item count, u32 root count, the roots.
void write_chunked_list(const ChunkedList& list, Encoder& enc);
// At most 8,192 roots (TooLong); a root count other than ceil(item_count / 1024) is
// InvalidValue "chunk count".
DecodeResult<ChunkedList> read_chunked_list(Decoder& dec);

}  // namespace qmar
