// The JSON value type every component shares: objects keep insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace qv::json {

using Json = nlohmann::ordered_json;

}  // namespace qv::json
