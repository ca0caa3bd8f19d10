#include "live_preview/preview_registry.h"

#include <utility>

namespace qv::live_preview {

namespace {
constexpr char kKeySeparator = '\x1f';
}  // namespace

std::shared_ptr<PreviewRegistry> new_preview_registry(std::optional<std::filesystem::path> data_dir,
                                                      std::shared_ptr<const download::Cancel> downloads) {
  if (!downloads) downloads = std::make_shared<download::Cancel>();
  return std::make_shared<PreviewRegistry>(std::move(data_dir), std::move(downloads));
}

std::string preview_key(std::string_view cwd, std::uint16_t port) {
  return preview_key_prefix(cwd) + std::to_string(port);
}

std::string preview_key_prefix(std::string_view cwd) {
  std::string prefix(cwd);
  prefix += kKeySeparator;
  return prefix;
}

std::optional<std::string> next_preview_key_with_prefix(PreviewMap::const_iterator& it, PreviewMap::const_iterator end,
                                                        std::string_view prefix,
                                                        std::optional<std::string_view> except) {
  while (it != end) {
    const std::string& key = (it++)->first;
    if (key.starts_with(prefix) && (!except || key != *except)) return key;
  }
  return std::nullopt;
}

std::vector<std::string> preview_keys_with_prefix(const PreviewMap& entries, std::string_view prefix,
                                                  std::optional<std::string_view> except) {
  std::vector<std::string> keys;
  auto it = entries.cbegin();
  while (auto key = next_preview_key_with_prefix(it, entries.cend(), prefix, except)) keys.push_back(std::move(*key));
  return keys;
}

}  // namespace qv::live_preview
