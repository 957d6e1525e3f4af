// The address book's files in the data folder: peers.dat (the whole book with its key, so a
// restarted node puts every address back in the same slot) and anchors.dat (the two
// outbound peers to reconnect to first). Both are replaced whole through "<name>.new", a
// flush, a rename and a flush of the folder, so a crash leaves the old file or the new one.
//
// A damaged file is never fatal: it is set aside as "<name>.bad" with a warning and the
// node starts with an empty book (or no anchors), rather than overwrite it on the next save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/socket_address.h"
#include "node/addrbook/addr_book.h"
#include "platform/os_error.h"

namespace qmar {

inline constexpr std::uint64_t PEERS_FILE_MAX_SIZE = 2'097'152;
inline constexpr std::uint64_t ANCHORS_FILE_MAX_SIZE = 4'096;
inline constexpr std::uint32_t ADDR_SOURCE_MAX = 17;
inline constexpr std::size_t MAX_ANCHORS = 2;

// One entry as stored.
struct StoredAddr {
  SocketAddress address;
  std::uint64_t time = 0;
  Bytes source;
  bool tried = false;
  std::uint8_t attempts = 0;
  std::uint64_t last_success = 0;

  friend bool operator==(const StoredAddr&, const StoredAddr&) = default;
};

struct PeersFile {
  std::optional<ByteArray<32>> key;  // none in the older layout
  std::vector<StoredAddr> entries;
};

void encode_addr_entry(const StoredAddr& entry, Encoder& e);
DecodeResult<StoredAddr> decode_addr_entry(Decoder& d);
// The older entry: no last_success, which becomes the time of a tried entry.
DecodeResult<StoredAddr> decode_old_addr_entry(Decoder& d);
DecodeResult<std::vector<StoredAddr>> read_addr_entries(Decoder& d);
DecodeResult<std::vector<StoredAddr>> read_old_addr_entries(Decoder& d);

// The current layout when the bytes start with "QAB2" and are at least 36 long, else the
// older one. Bytes after the last entry are ignored.
DecodeResult<PeersFile> decode_peers_file(ByteSpan bytes);
Bytes encode_peers_file(const AddrBook& book);

DecodeResult<std::vector<SocketAddress>> decode_addr_list(ByteSpan bytes);
Bytes encode_addr_list(const std::vector<SocketAddress>& addresses);

using KeySource = std::function<ByteArray<32>()>;
using WarningSink = std::function<void(const std::string& line)>;

// Never fails: a missing file gives an empty book with a fresh key; an oversized,
// unreadable or damaged one an empty book too, after a warning (and a damaged or oversized
// one is set aside as "<path>.bad").
AddrBook load_addr_book(const std::string& path, std::uint16_t port_rule, std::uint64_t now,
                        const KeySource& fresh_key, const WarningSink& warn);
OsStatus save_addr_book(const AddrBook& book, const std::string& path);

OsStatus write_addr_list(const std::string& path, const std::vector<SocketAddress>& addresses);
// Reads the anchors and empties the file, so a node that crashes on them does not retry
// them forever; a damaged file is kept aside as "<path>.bad".
std::vector<SocketAddress> load_anchors(const std::string& path, const WarningSink& warn);

}  // namespace qmar
