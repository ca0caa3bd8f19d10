// The one validation rule of the API (no HTML in a body's texts), the report
// that carries its failures, and the credential header's conversion to text.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "quillvane-api/models/requests.h"

namespace qv::api {

// True when the HTML tokenizer, run over the text from its data state,
// would emit a start or end tag, a comment, a DOCTYPE or a U+0000.
bool contains_html(std::string_view text);

struct ValidationError {
  std::string code;                                        // "xss detected"
  std::optional<std::string> message;                      // none for this rule
  std::vector<std::pair<std::string, json::Json>> params;  // {"value": the whole field}
};

// Entries by name: a field's errors, or a nested report.
struct ValidationReport {
  struct Entry {
    std::string name;
    std::vector<ValidationError> errors;
    std::vector<Entry> nested;  // a nested report when not empty
  };
  std::vector<Entry> entries;

  bool empty() const { return entries.empty(); }
  // The 400 body: top-level entries a line feed apart; a nested report's
  // entries one after another under "parent.name".
  std::string text() const;
};

// The "xss detected" error for a field, holding its whole value.
ValidationError xss_error(json::Json value);

// Every key, then every value; the first with HTML gives the one error.
std::optional<ValidationError> check_xss_map(const std::map<std::string, std::string>& map);

ValidationReport validate_create_session_request(const CreateSessionRequest& body);
ValidationReport validate_set_model_option_order_request(const SetModelOptionOrderRequest& body);

// The body's report under the name "body"; empty when the body passes.
ValidationReport validate_create_session_body(const CreateSessionRequest& body);
ValidationReport validate_set_model_option_order_body(const SetModelOptionOrderRequest& body);
ValidationReport validate_cancel_session_body(const std::optional<CancelSessionRequest>& body);

// A header value as text when every byte is TAB or 0x20-0x7E; otherwise
// "Unable to convert header \"caf\xe9\" to failed to convert header to a str".
std::expected<std::string, std::string> convert_header_value_to_string(std::string_view value);

// The debug notation of a JSON value in reports: String("a"), Array [...],
// Object {"k": ...}, Null, Bool(true), Number(5).
std::string debug_json(const json::Json& value);

}  // namespace qv::api
