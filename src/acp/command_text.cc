#include "acp/command_text.h"

#include "core/utf8.h"
#include "json/json.h"
#include "json/reader.h"
#include "proc/command_line.h"

namespace qv::acp {
namespace {

using qv::json::Json;

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::expected<AgentServerCommand, std::string> json_failure(std::string_view detail) {
  return std::unexpected("Failed to parse JSON: " + std::string(detail));
}

std::expected<AgentServerCommand, std::string> read_description(std::string_view text) {
  auto parsed = qv::json::parse(text);
  if (!parsed) return json_failure(parsed.error().text());
  const Json& j = *parsed;
  if (!j.is_object()) return json_failure("expected an object");

  if (auto type = j.find("type"); type != j.end()) {
    if (!type->is_string()) return json_failure("invalid type for `type`: expected a string");
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "http" || t == "sse") return std::unexpected("Unsupported transport: " + t + " (only stdio agents are supported)");
    if (t != "stdio") return json_failure("unknown variant `" + t + "` for `type`");
  }
  auto command = j.find("command");
  if (command == j.end()) {
    if (j.contains("url")) return std::unexpected(std::string("Unsupported transport: http (only stdio agents are supported)"));
    return json_failure("missing field `command`");
  }
  if (!command->is_string()) return json_failure("invalid type for `command`: expected a string");

  AgentServerCommand out;
  out.program = command->get<std::string>();
  if (out.program.empty()) return json_failure("`command` must not be empty");
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_array()) return json_failure("invalid type for `args`: expected an array");
    for (const Json& a : *args) {
      if (!a.is_string()) return json_failure("invalid type for `args` item: expected a string");
      out.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = j.find("env"); env != j.end() && !env->is_null()) {
    if (env->is_object()) {
      for (const auto& [name, value] : env->items()) {
        if (!value.is_string()) return json_failure("invalid type for `env` value: expected a string");
        out.env.emplace_back(name, value.get<std::string>());
      }
    } else if (env->is_array()) {
      for (const Json& e : *env) {
        auto name = e.find("name");
        auto value = e.find("value");
        if (!e.is_object() || name == e.end() || value == e.end() || !name->is_string() || !value->is_string()) {
          return json_failure("invalid `env` item: expected {\"name\", \"value\"} texts");
        }
        out.env.emplace_back(name->get<std::string>(), value->get<std::string>());
      }
    } else {
      return json_failure("invalid type for `env`: expected an array or an object");
    }
  }
  return out;
}

}  // namespace

bool is_env_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!ascii_alpha(word[0]) && word[0] != '_') return false;
  for (size_t i = 1; i < eq; ++i) {
    if (!ascii_alpha(word[i]) && !ascii_digit(word[i]) && word[i] != '_') return false;
  }
  return true;
}

std::expected<AgentServerCommand, std::string> parse_agent_command(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  if (text.empty()) return std::unexpected(std::string("Arguments cannot be empty"));
  if (text.front() == '{') return read_description(text);

  auto words = proc::split_command_line(text);
  if (!words) return std::unexpected("Failed to parse command: " + words.error().message());

  AgentServerCommand out;
  size_t i = 0;
  for (; i < words->size() && is_env_assignment((*words)[i]); ++i) {
    const std::string& w = (*words)[i];
    size_t eq = w.find('=');
    out.env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
  }
  if (i == words->size()) {
    if (words->empty()) return std::unexpected(std::string("Arguments cannot be empty"));
    return std::unexpected(std::string("No command found (only environment variables provided)"));
  }
  out.program = (*words)[i];
  out.args.assign(words->begin() + static_cast<std::ptrdiff_t>(i) + 1, words->end());
  return out;
}

}  // namespace qv::acp
