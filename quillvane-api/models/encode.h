// Writing a reply model, list or map as compact JSON text.
#pragma once

#include <string>

#include "json/codec.h"
#include "json/writer.h"

namespace qv::api {

template <class T>
std::string write_json(const T& model) {
  json::Json value;
  json::write(value, model);
  std::string out;
  out.reserve(128);
  json::append(out, value);
  return out;
}

}  // namespace qv::api
