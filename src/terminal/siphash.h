// SipHash-1-3 with two zero keys: the stable hash behind the ids of recent
// launch options, which phones keep between lists.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::terminal {

std::uint64_t siphash13(std::string_view bytes);

}  // namespace qv::terminal
