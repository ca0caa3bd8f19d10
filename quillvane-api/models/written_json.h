// A reply already written as compact JSON text, for a reply too long to be
// built as records first; written out as it is.
#pragma once

#include "json/written.h"

namespace qv::api {

using json::joined;
using json::WrittenJson;

}  // namespace qv::api
