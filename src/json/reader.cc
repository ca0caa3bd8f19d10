#include "json/reader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "json/parser.h"
#include "json/text_doc.h"

namespace qv::json {

Position position_at(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position p{1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(offset - line_start);
  return p;
}

std::string ReadError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string ReadError::text_with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

namespace {

class JsonBuilder {
 public:
  // Room for the usual nesting at once: a message line is three or four deep.
  explicit JsonBuilder(Json& root) : root_(root) { stack_.reserve(8); }

  void on_null(size_t, size_t) { *slot() = nullptr; }
  void on_bool(bool v, size_t, size_t) { *slot() = v; }
  void on_uint(uint64_t v, size_t, size_t) { *slot() = v; }
  void on_int(int64_t v, size_t, size_t) { *slot() = v; }
  void on_double(double v, size_t, size_t) { *slot() = v; }
  void on_string(std::string_view v, size_t, size_t) { *slot() = std::string(v); }
  void begin_array(size_t) {
    Json* j = slot();
    *j = Json::array();
    stack_.push_back(j);
  }
  void end_array(size_t) { stack_.pop_back(); }
  void begin_object(size_t) {
    Json* j = slot();
    *j = Json::object();
    stack_.push_back(j);
  }
  template <class P>
  bool on_key(std::string_view k, size_t, size_t, P&) {
    key_.assign(k);
    return true;
  }
  void end_object(size_t) { stack_.pop_back(); }

 private:
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<Json::array_t&>().emplace_back();
      return &top->get_ref<Json::array_t&>().back();
    }
    auto& members = top->get_ref<Json::object_t&>();
    // Room for a few members at the first: growing one by one would allocate
    // again at the second, third and fifth.
    if (members.empty()) members.reserve(4);
    return &(*top)[key_];
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

class DocBuilder {
 public:
  explicit DocBuilder(TextDoc& d) : d_(d) {}

  void on_null(size_t b, size_t e) { add(Kind::Null, b, e); }
  void on_bool(bool v, size_t b, size_t e) { add(Kind::Bool, b, e).boolean = v; }
  void on_uint(uint64_t v, size_t b, size_t e) { add(Kind::Uint, b, e).uint = v; }
  void on_int(int64_t v, size_t b, size_t e) { add(Kind::Int, b, e).sint = v; }
  void on_double(double v, size_t b, size_t e) { add(Kind::Float, b, e).real = v; }
  void on_string(std::string_view v, size_t b, size_t e) { add_string(v, b, e); }
  void begin_array(size_t b) { open(Kind::Array, b); }
  void end_array(size_t e) { close(e); }
  void begin_object(size_t b) { open(Kind::Object, b); }
  template <class P>
  bool on_key(std::string_view k, size_t b, size_t e, P&) {
    if (keep_ && frames_.size() == 1 && std::find(keep_->begin(), keep_->end(), k) == keep_->end()) {
      skip_ = true;
      return true;
    }
    add_string(k, b, e);
    return true;
  }
  bool skip_next_value() { return std::exchange(skip_, false); }
  void end_object(size_t e) { close(e); }
  void keep_top_level_keys(std::span<const std::string_view> keys) { keep_ = keys; }

 private:
  TextNode& add(Kind k, size_t b, size_t e) {
    auto idx = static_cast<uint32_t>(d_.nodes.size());
    TextNode& n = d_.nodes.emplace_back();
    n.kind = k;
    n.begin = static_cast<uint32_t>(b);
    n.end = static_cast<uint32_t>(e);
    if (frames_.empty()) {
      d_.root = idx;
    } else {
      pending_.push_back(idx);
    }
    return n;
  }
  // A text the parser views in the source is not copied: a message's one
  // long string (a path, a prompt) is then held once, not twice.
  void add_string(std::string_view v, size_t b, size_t e) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const auto source = reinterpret_cast<std::uintptr_t>(d_.text.data());
    const bool in_source = at >= source && at + v.size() <= source + d_.text.size();
    std::size_t off = 0;
    if (in_source) {
      off = at - source;
    } else {
      off = d_.strings.size();
      d_.strings.append(v);
    }
    TextNode& n = add(Kind::String, b, e);
    n.in_source = in_source;
    n.str = {static_cast<uint32_t>(off), static_cast<uint32_t>(v.size())};
  }
  void open(Kind k, size_t b) {
    auto idx = static_cast<uint32_t>(d_.nodes.size());
    add(k, b, b);
    frames_.push_back({idx, pending_.size()});
  }
  void close(size_t e) {
    auto [idx, start] = frames_.back();
    frames_.pop_back();
    TextNode& n = d_.nodes[idx];
    n.end = static_cast<uint32_t>(e);
    auto count = static_cast<uint32_t>(pending_.size() - start);
    n.kids = {static_cast<uint32_t>(d_.links.size()), n.kind == Kind::Object ? count / 2 : count};
    d_.links.insert(d_.links.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start), pending_.end());
    pending_.resize(start);
  }

  struct Frame {
    uint32_t node;
    size_t pending_start;
  };
  TextDoc& d_;
  std::optional<std::span<const std::string_view>> keep_;
  bool skip_ = false;
  std::vector<uint32_t> pending_;
  std::vector<Frame> frames_;
};

ReadError syntax_error(std::string_view text, const detail::SyntaxError& e) {
  return ReadError{e.message, {}, position_at(text, e.offset)};
}

}  // namespace

std::expected<Json, ReadError> parse(std::string_view text) {
  Json root;
  JsonBuilder builder(root);
  detail::Parser<JsonBuilder> parser(text, builder);
  if (!parser.parse_document()) return std::unexpected(syntax_error(text, parser.error()));
  return root;
}

namespace {

// Texts up to this size have room reserved for their nodes by their size.
constexpr std::size_t kReservedNodesText = std::size_t{64} << 10;

std::expected<TextDoc, ReadError> build_doc(std::string_view text,
                                            std::optional<std::span<const std::string_view>> keep) {
  TextDoc doc;
  doc.text = text;
  // Room for the nodes of an ordinary message at once; a long text is
  // mostly one string, and reserving by its size would hold many times it.
  doc.nodes.reserve(std::min<std::size_t>(text.size(), kReservedNodesText) / 8 + 4);
  DocBuilder builder(doc);
  if (keep) builder.keep_top_level_keys(*keep);
  detail::Parser<DocBuilder> parser(text, builder);
  if (!parser.parse_document()) return std::unexpected(syntax_error(text, parser.error()));
  return doc;
}

}  // namespace

std::expected<TextDoc, ReadError> parse_doc(std::string_view text) { return build_doc(text, std::nullopt); }

std::expected<TextDoc, ReadError> parse_doc(std::string_view text, std::span<const std::string_view> top_level_keys) {
  return build_doc(text, top_level_keys);
}

}  // namespace qv::json
