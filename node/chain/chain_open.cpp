#include "node/chain/chain_open.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "common/utf8.h"
#include "consensus/genesis.h"
#include "node/chain/chain_load.h"
#include "node/chain/meta_records.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {

namespace {

std::string_view strip_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

Result<std::optional<Bytes>, ChainError> get_meta(const ChainStore& store, std::string_view key) {
  auto value = store.store_get(ColumnFamily::meta, as_bytes(key));
  if (!value.ok()) return Err{ChainError(value.error())};
  return std::move(value).value();
}

Result<Bytes, ChainError> read_old_block(const ChainStore& old_store, const Hash256& id) {
  auto bytes = old_store.store_get(ColumnFamily::blocks, id.span());
  if (!bytes.ok()) return Err{ChainError(bytes.error())};
  if (!bytes->has_value()) return Err{old_chain_error(old_chain_text::BLOCK_MISSING)};
  return std::move(**bytes);
}

}  // namespace

std::optional<std::string> last_component_text(const std::string& path) {
  std::string_view p = strip_trailing_separators(path);
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
  if (!is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

std::string with_last_component(const std::string& path, const std::string& name) {
  std::string_view p = strip_trailing_separators(path);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return name;
  return std::string(p.substr(0, slash + 1)) + name;
}

std::string kept_folder_name(const std::string& path, std::uint32_t format, std::uint64_t unix_seconds) {
  return last_component_text(path).value_or("chain") + ".format-" + std::to_string(format) + "-" +
         std::to_string(unix_seconds);
}

Result<OpenedChain, ChainError> open_chain(const std::string& path, const NetworkParams& params,
                                           const OpenOptions& options) {
  const std::string store_path(strip_trailing_separators(path));
  // A rebuild replays into a working folder beside the store and puts it in the store's
  // place only when the replay has ended, so a process that is stopped at any moment keeps
  // the old store where it was. Found here without the store itself, it had ended and
  // the old store had been set aside: only the last rename was left to do.
  const std::string work_path = store_path + ".rebuilding";
  {
    std::error_code ec;
    if (!std::filesystem::exists(store_path, ec) && !ec && std::filesystem::is_directory(work_path, ec)) {
      std::filesystem::rename(work_path, store_path, ec);
      if (ec) return Err{move_aside_error(ec.message())};
    }
  }
  auto loaded = create_chain(path, params, options.hooks, options.store);
  if (loaded.ok()) return OpenedChain{std::move(loaded).value(), std::nullopt};
  if (!loaded.error().is(ChainError::Kind::OutdatedData)) return Err{std::move(loaded).error()};

  // Only the previous format is rebuilt; any other stays as it is, refused as outdated.
  {
    auto store = open_store(path, options.store);
    if (!store.ok()) return Err{ChainError(store.error())};
    auto format = QMAR_TRY(get_meta(**store, meta_key::FORMAT));
    if (!format || decode_format(*format) != PREVIOUS_STORE_FORMAT) {
      return Err{ChainError::outdated_data()};
    }
  }
  // Without block intake nothing could be replayed: leave the folder where it is.
  if (!options.hooks.add_block) return Err{ChainError::outdated_data()};

  const std::string kept_path =
      with_last_component(path, kept_folder_name(path, PREVIOUS_STORE_FORMAT, options.unix_now.value_or(0)));
  std::error_code ec;
  // What is left of a replay that was cut short is started again from nothing.
  std::filesystem::remove_all(work_path, ec);
  if (ec) return Err{move_aside_error(ec.message())};
  {
    auto old_store = open_store(store_path, options.store);
    if (!old_store.ok()) return Err{ChainError(old_store.error())};
    Chain rebuilt = QMAR_TRY(create_chain(work_path, params, options.hooks, options.store));
    (void)QMAR_TRY(rebuild_from_old_chain(**old_store, rebuilt, options.hooks.add_block, options.progress,
                                          options.unix_now, options.warnings, options.stop_requested));
  }  // both stores closed before their folders move

  std::filesystem::rename(store_path, kept_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove_all(work_path, ignored);
    return Err{move_aside_error(ec.message())};
  }
  std::filesystem::rename(work_path, store_path, ec);
  if (ec) return Err{move_aside_error(ec.message())};
  Chain chain = QMAR_TRY(create_chain(path, params, options.hooks, options.store));
  return OpenedChain{std::move(chain), kept_path};
}

Result<std::uint64_t, ChainError> rebuild_from_old_chain(const ChainStore& old_store, Chain& chain,
                                                         const AddBlock& add_block,
                                                         const RebuildProgress& progress,
                                                         std::optional<std::uint64_t> arrival,
                                                         std::FILE* warnings,
                                                         const StopRequested& stop_requested) {
  auto stopped = [&] { return stop_requested && stop_requested(); };
  auto format = QMAR_TRY(get_meta(old_store, meta_key::FORMAT));
  if (!format || decode_format(*format) != PREVIOUS_STORE_FORMAT) return Err{ChainError::outdated_data()};

  auto tip_bytes = QMAR_TRY(get_meta(old_store, meta_key::TIP));
  if (!tip_bytes) return std::uint64_t{0};
  auto tip = decode_tip(*tip_bytes);
  if (!tip.ok()) return Err{old_chain_error(old_chain_text::TIP)};

  const Hash256 genesis_id = genesis_block_id(chain.network());

  // Walk down by headers alone; the list holds the old active chain without genesis, tip
  // first. The walk reads each block once more than the replay, which a rebuild can afford.
  // A damaged store could link its blocks in a loop; a repeated id ends the walk as a
  // chain that never reaches genesis.
  std::vector<Hash256> ids;
  std::unordered_set<Hash256, BlockIdHasher> seen;
  Hash256 id = *tip;
  while (id != genesis_id) {
    if (stopped()) return Err{ChainError::refused(REBUILD_STOPPED)};
    if (id.is_zero() || !seen.insert(id).second) return Err{old_chain_error(old_chain_text::NO_GENESIS)};
    Bytes bytes = QMAR_TRY(read_old_block(old_store, id));
    Decoder dec(bytes);
    auto header = decode_header(dec);
    if (!header.ok()) return Err{corrupt_from_decode_error(header.error())};
    ids.push_back(id);
    id = header->parent;
  }
  const std::uint64_t total = ids.size();

  std::uint64_t replayed = 0;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (stopped()) return Err{ChainError::refused(REBUILD_STOPPED)};
    Bytes bytes = QMAR_TRY(read_old_block(old_store, *it));
    auto block = decode_exact(bytes, decode_block);
    if (!block.ok()) return Err{corrupt_from_decode_error(block.error())};
    if (block_id(*block) != *it) return Err{old_chain_error(old_chain_text::WRONG_ID)};
    auto added = add_block(chain, *block, arrival);
    if (!added.ok()) {
      if (!added.error().is(ChainError::Kind::Invalid)) return Err{std::move(added).error()};
      // Kept a success, since the blocks before it stand; but the operator is told.
      if (warnings != nullptr) {
        std::fprintf(warnings, "WARNING: the chain rebuild stopped after %llu of %llu blocks: %s\n",
                     static_cast<unsigned long long>(replayed), static_cast<unsigned long long>(total),
                     added.error().text().c_str());
        std::fflush(warnings);
      }
      return replayed;
    }
    ++replayed;
    if (progress && (replayed == total || replayed % 1000 == 0)) progress(replayed, total);
  }
  return replayed;
}

}  // namespace qmar::chain
