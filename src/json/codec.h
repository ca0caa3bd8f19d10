// Typed reading and writing of records, enumerations and tagged unions.
//
// A record declares its JSON mapping once:
//
//   struct RecentLaunch { std::optional<std::string> command; std::vector<std::string> args;
//                         std::optional<std::string> label; int64_t last_used_at = 0; uint64_t use_count = 1; };
//   template <> struct qv::json::Record<RecentLaunch> {
//     static constexpr std::string_view name = "RecentLaunch";
//     static constexpr auto fields = std::tuple{
//         opt("command", &RecentLaunch::command), dflt("args", &RecentLaunch::args),
//         opt("label", &RecentLaunch::label), req("last_used_at", &RecentLaunch::last_used_at),
//         dflt("use_count", &RecentLaunch::use_count)};
//   };
//
// req: the key must be present (a std::optional member then means "required, may be null").
// opt: the key may be left out; null means absent. In the array form it must still be given.
// dflt: left out, the member keeps its initializer; the array form may cut it off the end.
// An optional field without a value is left out on writing; a required one is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/text_doc.h"
#include "json/val.h"

namespace qv::json {

// Where the value being read came from; the texts of a few errors differ.
enum class Flavor : uint8_t {
  Text,     // a JSON text read directly
  Value,    // an in-memory Json
  Content,  // the buffered fields of a tagged union
};

// Reading state: the source, the error when reading fails.
struct Ctx {
  Flavor flavor = Flavor::Value;
  // Every position of a tagged union's content is where the reader stopped.
  std::optional<size_t> fixed_offset;
  // The in-memory value is the reader's to empty: texts and free JSON are
  // moved out of it instead of copied (see take_value).
  bool consume = false;
  ReadError error;

  // Records an error anchored at the start or end of v; always returns false.
  bool fail(const Val& v, bool at_end, std::string message);
  bool fail_at_offset(const Val& v, size_t offset, std::string message);
};

// Descriptions and messages shared by all readers.
std::string describe(const Val& v);  // "integer `5`", "string \"a\"", "sequence", ...
std::string one_of(const std::string_view* names, size_t count);
// "struct {name}"; out of line, where g++ 12 sees no constant lengths to warn
// wrongly about.
std::string struct_expecting(std::string_view name);
bool invalid_type(Ctx& c, const Val& v, std::string_view expected);
bool invalid_value(Ctx& c, const Val& v, std::string_view expected);
bool unknown_variant(Ctx& c, const Val& v, std::string_view name, const std::string_view* names, size_t count);
void prepend_key(ReadError& e, std::string_view key);
void prepend_index(ReadError& e, size_t index);

template <class T, class Enable = void>
struct Codec;  // static bool read(const Val&, T&, Ctx&); static void write(Json&, const T&);

template <class T>
struct Record;  // name, fields (and optionally: expecting, the full expectation text)

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names; value i is E(i)

// ---- fields ----

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  std::string_view alias = {};
  constexpr Field also(std::string_view other) const { return {key, member, presence, other}; }
};

template <class C, class M>
constexpr Field<C, M> req(std::string_view key, M C::*m) { return {key, m, Presence::Required}; }
template <class C, class M>
constexpr Field<C, M> opt(std::string_view key, M C::*m) { return {key, m, Presence::Optional}; }
template <class C, class M>
constexpr Field<C, M> dflt(std::string_view key, M C::*m) { return {key, m, Presence::Defaulted}; }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- entry points ----

template <class T>
bool read(const Val& v, T& out, Ctx& c) {
  return Codec<T>::read(v, out, c);
}

template <class T>
void write(Json& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
Json to_value(const T& v) {
  Json out;
  Codec<T>::write(out, v);
  return out;
}

// The class of an error of reading JSON text: the text reader's own errors
// are syntax (or end of text); the typed reader's are data, except the
// trailing characters it finds after an array form's last field.
inline ReadError classified(ReadError e, bool from_text_reader) {
  if (e.message.starts_with("EOF while parsing")) {
    e.error_class = ErrorClass::Eof;
  } else if (from_text_reader || e.message == "trailing characters" || e.message == "trailing comma") {
    e.error_class = ErrorClass::Syntax;
  } else {
    e.error_class = ErrorClass::Data;
  }
  return e;
}

// Reads a parsed text as T; errors carry the position, field path and class.
template <class T>
std::expected<T, ReadError> read_doc(const TextDoc& doc) {
  Ctx c{Flavor::Text};
  T out{};
  if (!Codec<T>::read(Val(doc, doc.root), out, c)) return std::unexpected(classified(std::move(c.error), false));
  return out;
}

// Reads a JSON text (or UTF-8 bytes) as T; errors carry the position, field path and class.
template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  auto doc = parse_doc(text);
  if (!doc) return std::unexpected(classified(std::move(doc.error()), true));
  return read_doc<T>(*doc);
}

// Reads an in-memory value as T; errors carry the field path, no position.
template <class T>
std::expected<T, ReadError> from_value(const Json& value) {
  Ctx c{Flavor::Value};
  T out{};
  if (!Codec<T>::read(Val(value), out, c)) return std::unexpected(std::move(c.error));
  return out;
}

// Reads an owned in-memory value as T like from_value, moving its texts and
// free JSON into the result: `value` is left valid but emptied of them.
template <class T>
std::expected<T, ReadError> take_value(Json& value) {
  Ctx c{Flavor::Value};
  c.consume = true;
  T out{};
  if (!Codec<T>::read(Val(value), out, c)) return std::unexpected(std::move(c.error));
  return out;
}

// The value under v, when the reader may empty it (see Ctx::consume).
inline Json* consumable(const Val& v, const Ctx& c) {
  // take_value was handed the value as mutable, so the view may give it back so.
  return c.consume && v.json() ? const_cast<Json*>(v.json()) : nullptr;
}

// ---- scalars ----

template <>
struct Codec<std::string> {
  static bool read(const Val& v, std::string& out, Ctx& c) {
    if (v.kind() != Kind::String) return invalid_type(c, v, "a string");
    if (Json* owned = consumable(v, c)) {
      out = std::move(owned->get_ref<std::string&>());
    } else {
      out.assign(v.str());
    }
    return true;
  }
  static void write(Json& out, const std::string& v) { out = v; }
};

template <>
struct Codec<bool> {
  static bool read(const Val& v, bool& out, Ctx& c) {
    if (v.kind() != Kind::Bool) return invalid_type(c, v, "a boolean");
    out = v.boolean();
    return true;
  }
  static void write(Json& out, bool v) { out = v; }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(const Val& v, T& out, Ctx& c) {
    constexpr auto name = integer_name<T>();
    switch (v.kind()) {
      case Kind::Uint: {
        uint64_t u = v.uint();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(c, v, name);
        out = static_cast<T>(u);
        return true;
      }
      case Kind::Int: {
        int64_t i = v.sint();
        if constexpr (std::is_unsigned_v<T>) {
          return invalid_value(c, v, name);
        } else {
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) return invalid_value(c, v, name);
          out = static_cast<T>(i);
          return true;
        }
      }
      default:
        return invalid_type(c, v, name);
    }
  }
  static void write(Json& out, T v) { out = v; }
};

template <>
struct Codec<double> {
  static bool read(const Val& v, double& out, Ctx& c) {
    switch (v.kind()) {
      case Kind::Uint: out = static_cast<double>(v.uint()); return true;
      case Kind::Int: out = static_cast<double>(v.sint()); return true;
      case Kind::Float: out = v.real(); return true;
      default: return invalid_type(c, v, "f64");
    }
  }
  static void write(Json& out, double v) { out = v; }
};

// Free JSON: any value, taken unchanged.
template <>
struct Codec<Json> {
  static bool read(const Val& v, Json& out, Ctx& c) {
    if (Json* owned = consumable(v, c)) {
      out = std::move(*owned);
    } else {
      out = v.to_json();
    }
    return true;
  }
  static void write(Json& out, const Json& v) { out = v; }
};

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Val& v, std::optional<T>& out, Ctx& c) {
    if (v.kind() == Kind::Null) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, c)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Json& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out = nullptr;
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Val& v, std::vector<T>& out, Ctx& c) {
    if (v.kind() != Kind::Array) return invalid_type(c, v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T& e = out.emplace_back();
      if (!Codec<T>::read(v.item(i), e, c)) {
        prepend_index(c.error, i);
        return false;
      }
    }
    return true;
  }
  static void write(Json& out, const std::vector<T>& v) {
    out = Json::array();
    auto& a = out.get_ref<Json::array_t&>();
    a.reserve(v.size());
    for (const T& e : v) Codec<T>::write(a.emplace_back(), e);
  }
};

// A map with free keys; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const Val& v, std::map<std::string, T>& out, Ctx& c) {
    if (v.kind() != Kind::Object) return invalid_type(c, v, "a map");
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      T e{};
      if (!Codec<T>::read(v.value(i), e, c)) {
        prepend_key(c.error, v.key(i));
        return false;
      }
      out.insert_or_assign(std::string(v.key(i)), std::move(e));
    }
    return true;
  }
  static void write(Json& out, const std::map<std::string, T>& v) {
    out = Json::object();
    for (const auto& [k, e] : v) Codec<T>::write(out[k], e);
  }
};

// ---- enumerations given by name ----

template <class E>
  requires requires { EnumNames<E>::names; }
struct Codec<E> {
  static constexpr const auto& names = EnumNames<E>::names;

  static bool read(const Val& v, E& out, Ctx& c) {
    if (v.kind() == Kind::String) return by_name(v, v.str(), out, c);
    if (v.kind() == Kind::Object) {
      if (v.size() != 1) return invalid_value(c, v, "map with a single key");
      Val inner = v.value(0);
      bool unit = inner.kind() == Kind::Null ||
                  (c.flavor == Flavor::Content && inner.kind() == Kind::Object && inner.size() == 0);
      if (!unit) return invalid_type(c, inner, "unit variant");
      return by_name(v.key_val(0), v.key(0), out, c);
    }
    return invalid_type(c, v, "string or map");
  }
  static void write(Json& out, E v) { out = std::string(names[static_cast<size_t>(v)]); }
  static std::string_view name(E v) { return names[static_cast<size_t>(v)]; }

 private:
  static bool by_name(const Val& at, std::string_view s, E& out, Ctx& c) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return unknown_variant(c, at, s, names.data(), names.size());
  }
};

template <class E>
  requires requires { EnumNames<E>::names; }
std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<size_t>(v)];
}

// ---- records ----

template <class T>
std::string record_expecting() {
  if constexpr (requires { Record<T>::expecting; }) {
    return std::string(Record<T>::expecting);
  } else {
    return struct_expecting(Record<T>::name);
  }
}

template <class T>
std::string record_array_expecting() {
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
  return record_expecting<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// One field's reading, as a table entry, so record reading is plain loops.
template <class T>
struct FieldOp {
  std::string_view key;
  std::string_view alias;
  Presence presence;
  bool (*read)(const Val&, T&, Ctx&);
};

namespace detail {

template <class T, size_t I>
bool read_field(const Val& v, T& out, Ctx& c) {
  constexpr auto f = std::get<I>(Record<T>::fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  return Codec<M>::read(v, out.*(f.member), c);
}

template <class T, size_t... I>
constexpr auto make_field_ops(std::index_sequence<I...>) {
  return std::array<FieldOp<T>, sizeof...(I)>{FieldOp<T>{std::get<I>(Record<T>::fields).key,
                                                          std::get<I>(Record<T>::fields).alias,
                                                          std::get<I>(Record<T>::fields).presence,
                                                          &read_field<T, I>}...};
}

}  // namespace detail

template <class T>
inline constexpr size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

template <class T>
inline constexpr auto field_ops = detail::make_field_ops<T>(std::make_index_sequence<field_count<T>>{});

// Whether no two of T's keys and aliases are the same text.
template <class T>
constexpr bool distinct_keys() {
  constexpr auto& ops = field_ops<T>;
  std::array<std::string_view, 2 * ops.size()> names{};
  size_t n = 0;
  for (const auto& op : ops) {
    names[n++] = op.key;
    if (!op.alias.empty()) names[n++] = op.alias;
  }
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      if (names[a] == names[b]) return false;
    }
  }
  return true;
}

// Reads the object form; a key equal to skip (a tagged union's tag) is passed over.
template <class T>
bool read_record_object(const Val& v, T& out, Ctx& c, std::string_view skip = {}) {
  constexpr auto& ops = field_ops<T>;
  std::array<bool, ops.size() + 1> seen{};
  // Keys mostly come in declaration order, so each search starts after the
  // last field found; with no key or alias named twice, where a search starts
  // cannot change which field it finds.
  constexpr bool any_start = distinct_keys<T>();
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view key = v.key(i);
    if (!skip.empty() && key == skip) continue;
    for (size_t step = 0; step < ops.size(); ++step) {
      const size_t f = (start + step) % ops.size();
      if (ops[f].key != key && (ops[f].alias.empty() || ops[f].alias != key)) continue;
      if (seen[f]) return c.fail(v.key_val(i), true, "duplicate field `" + std::string(ops[f].key) + "`");
      seen[f] = true;
      if constexpr (any_start) start = f + 1;
      if (!ops[f].read(v.value(i), out, c)) {
        prepend_key(c.error, key);
        return false;
      }
      break;
    }
  }
  for (size_t f = 0; f < ops.size(); ++f) {
    if (!seen[f] && ops[f].presence == Presence::Required) {
      return c.fail(v, true, "missing field `" + std::string(ops[f].key) + "`");
    }
  }
  return true;
}

// Reads the array form from element `start` on (a tagged union's tag is element 0).
template <class T>
bool read_record_array(const Val& v, T& out, Ctx& c, size_t start = 0) {
  constexpr auto& ops = field_ops<T>;
  const size_t given = v.size() - start;
  for (size_t f = 0; f < ops.size(); ++f) {
    if (f < given) {
      if (!ops[f].read(v.item(start + f), out, c)) {
        prepend_index(c.error, f);
        return false;
      }
    } else if (ops[f].presence != Presence::Defaulted) {
      return c.fail(v, true, "invalid length " + std::to_string(f) + ", expected " + record_array_expecting<T>());
    }
  }
  const size_t n = ops.size();
  if (given <= n) return true;
  switch (c.flavor) {
    case Flavor::Text:
      return c.fail_at_offset(v, v.item(start + n).begin() + 1, "trailing characters");
    case Flavor::Value:
      return c.fail(v, true, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    case Flavor::Content:
      break;
  }
  return c.fail(v, true,
                "invalid length " + std::to_string(given) + ", expected " + std::to_string(n) +
                    (n == 1 ? " element in sequence" : " elements in sequence"));
}

template <class T>
void write_record(Json& out, const T& v) {
  if (!out.is_object()) out = Json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              using M = std::remove_cvref_t<decltype(m)>;
              if constexpr (is_optional<M>::value) {
                if (!m && f.presence != Presence::Required) return;
              }
              Codec<M>::write(out[std::string(f.key)], m);
            }(),
            ...);
      },
      Record<T>::fields);
}

template <class T>
  requires requires { Record<T>::fields; }
struct Codec<T> {
  static bool read(const Val& v, T& out, Ctx& c) {
    switch (v.kind()) {
      case Kind::Object: return read_record_object(v, out, c);
      case Kind::Array: return read_record_array(v, out, c);
      default: return invalid_type(c, v, record_expecting<T>());
    }
  }
  static void write(Json& out, const T& v) { write_record(out, v); }
};

// ---- tagged unions ----
//
// template <> struct qv::json::Tagged<ClientToDaemon> {   // ClientToDaemon = std::variant<Auth, ...>
//   static constexpr std::string_view key = "t";
//   static constexpr std::string_view name = "ClientToDaemon";
//   static constexpr std::array<std::string_view, 34> tags = {"auth", ...};  // in variant order
// };
// Each alternative is a Record (a unit variant is a Record with no fields).

template <class V>
struct Tagged;

namespace detail {

template <class V, size_t I>
bool read_alternative(const Val& v, V& out, Ctx& c, bool array_form) {
  using A = std::variant_alternative_t<I, V>;
  A a{};
  bool ok = array_form ? read_record_array(v, a, c, 1) : read_record_object(v, a, c, Tagged<V>::key);
  if (ok) out = std::move(a);
  return ok;
}

template <class V, size_t... I>
bool read_alternative_at(size_t index, const Val& v, V& out, Ctx& c, bool array_form, std::index_sequence<I...>) {
  using Fn = bool (*)(const Val&, V&, Ctx&, bool);
  static constexpr Fn table[] = {&read_alternative<V, I>...};
  return table[index](v, out, c, array_form);
}

}  // namespace detail

// Reads the tag (first in document order) and then the chosen alternative's
// fields from the rest of the object, or the array form [tag, fields...].
template <class V>
bool read_tagged(const Val& v, V& out, Ctx& c) {
  using T = Tagged<V>;
  constexpr size_t count = std::variant_size_v<V>;
  static_assert(T::tags.size() == count);
  auto read_tag = [&](const Val& t, size_t& index) {
    if (t.kind() != Kind::String) return invalid_type(c, t, "variant identifier");
    std::string_view s = t.str();
    for (size_t i = 0; i < count; ++i) {
      if (T::tags[i] == s) {
        index = i;
        return true;
      }
    }
    return unknown_variant(c, t, s, T::tags.data(), count);
  };
  size_t index = 0;
  bool array_form = false;
  if (v.kind() == Kind::Object) {
    bool found = false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v.key(i) != T::key) continue;
      if (found) return c.fail(v.key_val(i), true, "duplicate field `" + std::string(T::key) + "`");
      if (!read_tag(v.value(i), index)) return false;
      found = true;
    }
    if (!found) return c.fail(v, true, "missing field `" + std::string(T::key) + "`");
  } else if (v.kind() == Kind::Array) {
    if (v.size() == 0) return c.fail(v, true, "missing field `" + std::string(T::key) + "`");
    if (!read_tag(v.item(0), index)) return false;
    array_form = true;
  } else {
    return invalid_type(c, v, "internally tagged enum " + std::string(T::name));
  }
  Ctx content{Flavor::Content};
  if (v.in_text()) content.fixed_offset = v.end();
  if (!detail::read_alternative_at(index, v, out, content, array_form, std::make_index_sequence<count>{})) {
    c.error = std::move(content.error);
    return false;
  }
  return true;
}

template <class V>
std::string_view tag_of(const V& v) {
  return Tagged<V>::tags[v.index()];
}

// {tag: name, fields...}
template <class V>
void write_tagged(Json& out, const V& v) {
  out = Json::object();
  out[std::string(Tagged<V>::key)] = std::string(tag_of(v));
  std::visit([&](const auto& a) { write_record(out, a); }, v);
}

template <class V>
  requires requires { Tagged<V>::tags; }
struct Codec<V> {
  static bool read(const Val& v, V& out, Ctx& c) { return read_tagged(v, out, c); }
  static void write(Json& out, const V& v) { write_tagged(out, v); }
};

}  // namespace qv::json
