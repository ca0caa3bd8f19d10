#pragma once

// Child-process code names the core's descriptor owner in its own namespace.

#include "core/fd.h"

namespace qv::proc {

using core::UniqueFd;

}  // namespace qv::proc
