// The LivePreviewInfo object in which a folder's preview state reaches
// clients. Keys in wire order: enabled, port, scope ("project"), status,
// updated_at, then tunnelProtocol, url and error only when present.
#pragma once

#include <cstdint>

#include "json/json.h"
#include "live_preview/preview_entry.h"

namespace qv::live_preview {

// The entry alone: enabled unless its status is exactly "stopped"; url and
// error when present; never tunnelProtocol (the entry does not know it).
json::Json live_preview_entry_to_json(const PreviewEntry& entry);

// Nothing runs for the port: disabled, "stopped", stamped now.
json::Json stopped_live_preview_json(std::uint16_t port);

}  // namespace qv::live_preview
