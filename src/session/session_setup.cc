#include "session/session_setup.h"

#include "core/ascii.h"

namespace qv::session {
namespace {

// The member's text, or "" when missing or not a string.
std::string_view text_member(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool category_is(const json::Json& o, std::string_view want) {
  auto it = o.find("category");
  return it != o.end() && it->is_string() && core::ascii_lowercase(it->get_ref<const std::string&>()) == want;
}

}  // namespace

async::Task<void> apply_session_setup(Locked<acp::AgentSurface>& surface, std::optional<acp::SessionModeState> modes,
                                      std::optional<std::vector<acp::SessionConfigOption>> options) {
  auto guard = co_await surface.mutex.lock();
  if (modes) acp::apply_mode_state(surface.value, *modes);
  if (options) acp::set_config_options(surface.value, *options);
}

void append_restore_error(std::optional<std::string>& text, std::string_view note) {
  if (!text) {
    text = std::string(note);
    return;
  }
  text->append("; ");
  text->append(note);
}

bool is_model_config_option(const json::Json& option) {
  if (!option.is_object()) return false;
  if (category_is(option, "model")) return true;
  if (core::ascii_lowercase(text_member(option, "id")).find("model") != std::string::npos) return true;
  return core::ascii_lowercase(text_member(option, "name")).find("model") != std::string::npos;
}

bool is_mode_config_option(const json::Json& option) {
  if (!option.is_object()) return false;
  if (category_is(option, "mode")) return true;
  if (is_model_config_option(option)) return false;
  return has_mode_word(text_member(option, "id")) || has_mode_word(text_member(option, "name"));
}

bool has_mode_word(std::string_view text) {
  auto is_small = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::string copy;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_capital(c) && i > 0 && (is_small(text[i - 1]) || is_digit(text[i - 1]))) copy.push_back(' ');
    copy.push_back(is_capital(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string word;
  auto done = [&] { return word == "mode"; };
  for (char c : copy) {
    if (is_small(c) || is_digit(c)) {
      word.push_back(c);
      continue;
    }
    if (done()) return true;
    word.clear();
  }
  return done();
}

std::vector<std::pair<std::string, std::string>> config_option_current_values(const std::vector<json::Json>& options) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json::Json& o : options) {
    if (!o.is_object()) continue;
    auto id = o.find("id");
    auto value = o.find("current_value");
    if (id == o.end() || value == o.end() || !id->is_string() || !value->is_string()) continue;
    out.emplace_back(id->get<std::string>(), value->get<std::string>());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> config_option_current_values(const json::Json& options) {
  if (!options.is_array()) return {};
  return config_option_current_values(options.get<std::vector<json::Json>>());
}

std::optional<std::string> find_option_id(const std::vector<json::Json>& options, bool (*predicate)(const json::Json&)) {
  for (const json::Json& o : options) {
    if (!predicate(o)) continue;
    auto id = o.find("id");
    if (id != o.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::session
