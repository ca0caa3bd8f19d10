#include "update/update_manifest.h"

#include <utility>

#include "core/env.h"
#include "core/utf8.h"
#include "download/address.h"
#include "json/reader.h"

namespace qv::update {

namespace {

const json::Json* text_member(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string release_base_url() {
  auto origin = core::env_var("QUILLVANE_UPDATE_ORIGIN");
  if (!origin) return std::string(kReleaseBaseUrl);
  while (origin->ends_with('/')) origin->pop_back();
  return *origin + std::string(kReleasePath);
}

std::string update_manifest_url(std::string_view channel) {
  std::string url = release_base_url();
  url += "/channels/";
  url += channel;
  url += '/';
  url += kReleaseTarget;
  url += ".json";
  return url;
}

std::expected<std::string, std::string> fetch_update_manifest(std::string_view url, std::chrono::seconds max_time) {
  if (!download::is_https_address(url)) return std::unexpected("update address is not https: " + std::string(url));
  auto text =
      download::fetch_to_memory({.url = std::string(url), .max_time = max_time, .max_bytes = kManifestMaxBytes});
  if (!text) return std::unexpected(download_failure_text(text.error()));
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("manifest is not UTF-8"));
  return std::move(*text);
}

std::string download_failure_text(const download::DownloadError& error) {
  if (error.start) return "failed to run curl: " + error.start->message();
  return "download failed: " + error.text();
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected("manifest is not valid JSON: " + document.error().text());
  const json::Json& doc = *document;
  if (doc.is_object()) {
    auto available = doc.find("available");
    if (available != doc.end() && available->is_boolean() && !available->get<bool>()) {
      return std::unexpected(std::string("no build is published for this target/channel yet"));
    }
  }
  const json::Json* version = doc.is_object() ? text_member(doc, "version") : nullptr;
  if (!version) return std::unexpected(std::string("manifest has no version"));
  auto archive = doc.find("archive");
  if (archive == doc.end() || !(archive->is_object() || archive->is_string())) {
    return std::unexpected(std::string("manifest has no archive"));
  }
  UpdateManifest manifest{.version = version->get<std::string>()};
  if (archive->is_object()) {
    const json::Json* url = text_member(*archive, "url");
    if (!url) return std::unexpected(std::string("manifest archive has no url"));
    const json::Json* sha256 = text_member(*archive, "sha256");
    if (!sha256) return std::unexpected(std::string("manifest archive has no sha256"));
    manifest.archive_url = url->get<std::string>();
    manifest.sha256 = sha256->get<std::string>();
  } else {
    const json::Json* sha256 = text_member(doc, "sha256");
    if (!sha256) return std::unexpected(std::string("legacy manifest has no sha256"));
    manifest.archive_url = archive->get<std::string>();
    manifest.sha256 = sha256->get<std::string>();
  }
  if (!download::is_https_address(manifest.archive_url)) {
    return std::unexpected(std::string("manifest archive url is not https"));
  }
  return manifest;
}

}  // namespace qv::update
