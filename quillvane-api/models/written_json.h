// A reply already written as compact JSON text, for a reply too long to be
// built as records first; written out as it is.
#pragma once

#include <string>

namespace qv::api {

struct WrittenJson {
  std::string text;
};

}  // namespace qv::api
