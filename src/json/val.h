// A read-only view of one JSON value, either in a parsed text (with byte
// spans and repeated keys) or in an in-memory Json; typed reading uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "json/text_doc.h"

namespace qv::json {

class Val {
 public:
  explicit Val(const Json& j) : json_(&j) {}
  Val(const TextDoc& d, uint32_t node) : doc_(&d), node_(node) {}

  Kind kind() const;
  bool boolean() const { return doc_ ? n().boolean : json_->get<bool>(); }
  uint64_t uint() const { return doc_ ? n().uint : json_->get<uint64_t>(); }
  int64_t sint() const { return doc_ ? n().sint : json_->get<int64_t>(); }
  double real() const { return doc_ ? n().real : json_->get<double>(); }
  std::string_view str() const {
    return doc_ ? doc_->string(n()) : std::string_view(json_->get_ref<const std::string&>());
  }

  // Elements of an array, pairs of an object (a key given twice counts twice in text).
  size_t size() const;
  Val item(size_t i) const;
  std::string_view key(size_t i) const;
  Val key_val(size_t i) const;  // the key itself, for positions (text only)
  Val value(size_t i) const;

  bool in_text() const { return doc_ != nullptr; }
  const Json* json() const { return json_; }  // the in-memory value; nullptr in text
  const TextDoc* doc() const { return doc_; }
  size_t begin() const { return doc_ ? n().begin : 0; }
  size_t end() const { return doc_ ? n().end : 0; }

  // A copy as an in-memory value; a key given twice keeps its last value
  // at the place of the first.
  Json to_json() const;

 private:
  const TextNode& n() const { return doc_->nodes[node_]; }
  uint32_t link(size_t i) const { return doc_->links[n().kids.first + i]; }

  const Json* json_ = nullptr;
  const TextDoc* doc_ = nullptr;
  uint32_t node_ = 0;
};

inline Kind Val::kind() const {
  if (doc_) return n().kind;
  switch (json_->type()) {
    case Json::value_t::boolean: return Kind::Bool;
    case Json::value_t::number_unsigned: return Kind::Uint;
    case Json::value_t::number_integer: return json_->get<int64_t>() >= 0 ? Kind::Uint : Kind::Int;
    case Json::value_t::number_float: return Kind::Float;
    case Json::value_t::string: return Kind::String;
    case Json::value_t::array: return Kind::Array;
    case Json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

inline size_t Val::size() const {
  if (doc_) return n().kids.count;
  return json_->size();
}

inline Val Val::item(size_t i) const {
  if (doc_) return Val(*doc_, link(i));
  return Val(json_->get_ref<const Json::array_t&>()[i]);
}

inline std::string_view Val::key(size_t i) const {
  if (doc_) return doc_->string(doc_->nodes[link(2 * i)]);
  return (json_->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}

inline Val Val::key_val(size_t i) const {
  if (doc_) return Val(*doc_, link(2 * i));
  return *this;
}

inline Val Val::value(size_t i) const {
  if (doc_) return Val(*doc_, link(2 * i + 1));
  return Val((json_->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second);
}

}  // namespace qv::json
