// The live-preview state of a session's folder, for session descriptions.
#pragma once

#include <string>
#include <vector>

#include "async/asio.h"
#include "json/json.h"
#include "live_preview/preview_registry.h"

namespace qv::live_preview {

// Reads the folder's stored preference and the registry entry for the
// preference's port (whether or not the preference is enabled) and builds
// the LivePreviewInfo object: enabled, port and tunnelProtocol from the
// preference; status, url and error from the entry ("stopped" without one);
// updated_at from the entry, else from the preference. Holds the registry
// lock throughout. Never fails. The session id only names log events.
async::Task<json::Json> live_preview_info(const std::string& session_id, const std::string& cwd,
                                          PreviewRegistry& registry);

// One session's folder, for live_preview_infos.
struct PreviewFolder {
  std::string session_id;
  std::string cwd;
};

// live_preview_info of every folder, in order, all at one moment of the
// registry: one hold of the lock and one read of the preferences (off the
// runtime thread) serve the whole list.
async::Task<std::vector<json::Json>> live_preview_infos(std::vector<PreviewFolder> folders,
                                                        PreviewRegistry& registry);

}  // namespace qv::live_preview
