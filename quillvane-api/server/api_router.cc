#include "quillvane-api/server/api_router.h"

#include <array>
#include <boost/range/iterator_range.hpp>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "async/blocking.h"
#include "core/log.h"
#include "core/utf8.h"
#include "net/form_urlencoded.h"
#include "quillvane-api/apis/error_handler.h"
#include "quillvane-api/models/body.h"
#include "quillvane-api/models/encode.h"
#include "quillvane-api/models/query.h"
#include "quillvane-api/models/validation.h"

namespace qv::api {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "quillvane_api::server";

struct NoPath {};
struct NoBody {};

// What the extraction gives every operation before its own steps.
struct Incoming {
  const RequestHeader& request;
  RequestParts parts;
  std::string_view id_segment;
  std::string_view query;
};

// ---- the 19 operations: records, validation and the API call ----

using Q = DaemonIdQueryParams;

#define QV_OP_NAMES(op)                         \
  static constexpr std::string_view name = #op; \
  static constexpr std::string_view validation = #op "_validation";

// The operations of one family differ only in names, records and the call;
// each family's call passes the API what its validation is given.
#define QV_QUERY_OP(Type, op, QueryType)                                                                         \
  struct Type {                                                                                                  \
    QV_OP_NAMES(op)                                                                                              \
    using Path = NoPath;                                                                                         \
    using Query = QueryType;                                                                                     \
    using Body = NoBody;                                                                                         \
    static auto call(Api& a, const RequestParts& p, const Header& h, const Path&, const Query& q, const Body&) { \
      return a.op(p, h, q);                                                                                      \
    }                                                                                                            \
  };
#define QV_ID_OP(Type, op, QueryType)                                                                               \
  struct Type {                                                                                                     \
    QV_OP_NAMES(op)                                                                                                 \
    using Path = IdPathParams;                                                                                      \
    using Query = QueryType;                                                                                        \
    using Body = NoBody;                                                                                            \
    static auto call(Api& a, const RequestParts& p, const Header& h, const Path& id, const Query& q, const Body&) { \
      return a.op(p, h, id, q);                                                                                     \
    }                                                                                                               \
  };
#define QV_BODY_OP(Type, op, BodyType, validate_body)                                                              \
  struct Type {                                                                                                    \
    QV_OP_NAMES(op)                                                                                                \
    using Path = NoPath;                                                                                           \
    using Query = Q;                                                                                               \
    using Body = BodyType;                                                                                         \
    static auto call(Api& a, const RequestParts& p, const Header& h, const Path&, const Query& q, const Body& b) { \
      return a.op(p, h, q, b);                                                                                     \
    }                                                                                                              \
    static ValidationReport validate(const Body& b) { return validate_body(b); }                                   \
  };

QV_QUERY_OP(GetAgents, get_agents, Q)
QV_ID_OP(RemoveAgent, remove_agent, Q)
QV_ID_OP(InstallAgent, install_agent, Q)
QV_ID_OP(UpdateAgent, update_agent, Q)
QV_QUERY_OP(GetCatalog, get_catalog, Q)
QV_QUERY_OP(RefreshCatalog, refresh_catalog, Q)
QV_QUERY_OP(ListDir, list_dir, ListDirQueryParams)
QV_QUERY_OP(GetLaunchPrefs, get_launch_prefs, GetLaunchPrefsQueryParams)
QV_QUERY_OP(GetModelOptionOrder, get_model_option_order, GetModelOptionOrderQueryParams)
QV_BODY_OP(SetModelOptionOrder, set_model_option_order, SetModelOptionOrderRequest,
           validate_set_model_option_order_body)
QV_QUERY_OP(GetRecentProjectLaunches, get_recent_project_launches, Q)
QV_BODY_OP(CreateSession, create_session, CreateSessionRequest, validate_create_session_body)
QV_ID_OP(DeleteSession, delete_session, Q)
QV_ID_OP(CommitSession, commit_session, Q)
QV_ID_OP(LoadHistory, load_history, LoadHistoryQueryParams)
QV_ID_OP(LoadTurn, load_turn, LoadTurnQueryParams)
QV_QUERY_OP(GetVersion, get_version, Q)

// Answered already written: the list can be long.
struct GetSessions {
  QV_OP_NAMES(get_sessions)
  using Path = NoPath;
  using Query = Q;
  using Body = NoBody;
  static auto call(Api& a, const RequestParts& p, const Header& h, const Path&, const Query& q, const Body&) {
    return a.get_sessions_written(p, h, q);
  }
};

// The one operation with both a path and a body.
struct CancelSession {
  QV_OP_NAMES(cancel_session)
  using Path = CancelSessionPathParams;
  using Query = Q;
  using Body = std::optional<CancelSessionRequest>;
  static auto call(Api& a, const RequestParts& p, const Header& h, const Path& id, const Query& q, const Body& b) {
    return a.cancel_session(p, h, id, q, b);
  }
  static ValidationReport validate(const Body& b) { return validate_cancel_session_body(b); }
};

#undef QV_BODY_OP
#undef QV_ID_OP
#undef QV_QUERY_OP
#undef QV_OP_NAMES

// ---- the body step ----

template <class Body>
async::Task<std::expected<Body, ApiResponse>> extract_body(const RequestHeader& request, BodySource& source) {
  auto ct = request.find(http::field::content_type);
  if (ct == request.end() || !is_json_content_type(ct->value())) {
    co_return std::unexpected(plain_text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto bytes = co_await source.read_body(kBodyLimit);
  if (!bytes) {
    if (bytes.error().too_large) {
      co_return std::unexpected(plain_text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    co_return std::unexpected(plain_text(400, "Failed to buffer the request body: " + bytes.error().text));
  }
  auto body = parse_body<Body>(*bytes);
  if (!body) {
    const json::ReadError& e = body.error();
    if (e.error_class == json::ErrorClass::Data) {
      co_return std::unexpected(
          plain_text(422, "Failed to deserialize the JSON body into the target type: " + e.text_with_path()));
    }
    co_return std::unexpected(plain_text(400, "Failed to parse the request body as JSON: " + e.text_with_path()));
  }
  co_return std::move(*body);
}

// ---- the pipeline of one operation ----

template <class Op>
async::Task<ApiResponse> run_operation(Api& api, const Incoming& in, BodySource& source) {
  typename Op::Path path{};
  if constexpr (!std::is_same_v<typename Op::Path, NoPath>) {
    auto id = decode_path_id(in.id_segment);
    if (!id) co_return plain_text(400, "Invalid URL: " + id.error());
    path.id = std::move(*id);
  }
  auto query = parse_query<typename Op::Query>(in.query);
  if (!query) co_return plain_text(400, "Failed to deserialize query string: " + query.error().text());
  typename Op::Body body{};
  if constexpr (!std::is_same_v<typename Op::Body, NoBody>) {
    auto read = co_await extract_body<typename Op::Body>(in.request, source);
    if (!read) co_return std::move(read.error());
    body = std::move(*read);
  }

  // The handler proper.
  const core::log::Span span{Op::name};
  Header header;
  if (auto cred = in.request.find("x-quillvane-credential"); cred != in.request.end()) {
    auto text = convert_header_value_to_string(cred->value());
    if (!text) co_return ApiResponse{400, std::nullopt, {}, "Invalid header X-Quillvane-Credential - " + text.error()};
    header.x_quillvane_credential = std::move(*text);
  }

  ValidationReport report = co_await async::run_blocking([&] {
    if constexpr (requires { Op::validate(body); }) {
      return Op::validate(body);
    } else {
      return ValidationReport{};
    }
  });
  if (!report.empty()) co_return ApiResponse{400, std::nullopt, {}, report.text()};

  auto result = co_await Op::call(api, in.parts, header, path, *query, body);
  if (!result) co_return handle_error(in.parts, result.error());
  if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, WrittenJson>) {
    if (!result->segments.empty()) {
      co_return ApiResponse{200, std::string("application/json"), {}, {}, std::move(result->segments),
                            std::move(result->owner)};
    }
  }

  std::optional<std::string> json = co_await async::run_blocking([&]() -> std::optional<std::string> {
    try {
      return write_json(std::move(*result));
    } catch (const std::exception& e) {
      core::log::event(span, core::log::Level::Error, kTarget, "", {{"error", e.what()}});
      return std::nullopt;
    }
  });
  if (!json) co_return bare_status(500);
  co_return ApiResponse{200, std::string("application/json"), {}, std::move(*json)};
}

// ---- routing ----

using Handler = async::Task<ApiResponse> (*)(Api&, const Incoming&, BodySource&);

struct Method {
  http::verb verb;
  Handler handler;
};

struct Route {
  std::string_view path;  // "{id}" captures one segment
  std::array<Method, 2> methods;
  size_t method_count;
  std::string_view allow;
};

constexpr Method get(Handler h) { return {http::verb::get, h}; }
constexpr Method post(Handler h) { return {http::verb::post, h}; }
constexpr Method del(Handler h) { return {http::verb::delete_, h}; }

const std::array<Route, 17> kRoutes = {{
    {"/agents", {get(&run_operation<GetAgents>)}, 1, "GET,HEAD"},
    {"/agents/{id}", {del(&run_operation<RemoveAgent>)}, 1, "DELETE"},
    {"/agents/{id}/install", {post(&run_operation<InstallAgent>)}, 1, "POST"},
    {"/agents/{id}/update", {post(&run_operation<UpdateAgent>)}, 1, "POST"},
    {"/catalog", {get(&run_operation<GetCatalog>)}, 1, "GET,HEAD"},
    {"/catalog/refresh", {post(&run_operation<RefreshCatalog>)}, 1, "POST"},
    {"/dir", {get(&run_operation<ListDir>)}, 1, "GET,HEAD"},
    {"/launch-prefs", {get(&run_operation<GetLaunchPrefs>)}, 1, "GET,HEAD"},
    {"/model-option-order",
     {get(&run_operation<GetModelOptionOrder>), post(&run_operation<SetModelOptionOrder>)},
     2,
     "GET,HEAD,POST"},
    {"/recent-project-launches", {get(&run_operation<GetRecentProjectLaunches>)}, 1, "GET,HEAD"},
    {"/sessions", {get(&run_operation<GetSessions>), post(&run_operation<CreateSession>)}, 2, "GET,HEAD,POST"},
    {"/sessions/{id}", {del(&run_operation<DeleteSession>)}, 1, "DELETE"},
    {"/sessions/{id}/cancel", {post(&run_operation<CancelSession>)}, 1, "POST"},
    {"/sessions/{id}/commit", {post(&run_operation<CommitSession>)}, 1, "POST"},
    {"/sessions/{id}/history", {get(&run_operation<LoadHistory>)}, 1, "GET,HEAD"},
    {"/sessions/{id}/turn", {get(&run_operation<LoadTurn>)}, 1, "GET,HEAD"},
    {"/version", {get(&run_operation<GetVersion>)}, 1, "GET,HEAD"},
}};

// Segment by segment; "{id}" takes one segment, an empty one only when more
// of the template follows. The captured segment (empty without one) on a match.
std::optional<std::string_view> match(std::string_view path, std::string_view tmpl) {
  std::string_view id;
  while (!tmpl.empty()) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    path.remove_prefix(1);
    tmpl.remove_prefix(1);
    const size_t pe = path.find('/');
    const size_t te = tmpl.find('/');
    const std::string_view pseg = path.substr(0, pe);
    const std::string_view tseg = tmpl.substr(0, te);
    const bool last = te == std::string_view::npos;
    if (tseg == "{id}") {
      if (pseg.empty() && last) return std::nullopt;
      id = pseg;
    } else if (pseg != tseg) {
      return std::nullopt;
    }
    path = pe == std::string_view::npos ? std::string_view{} : path.substr(pe);
    tmpl = last ? std::string_view{} : tmpl.substr(te);
  }
  if (!path.empty()) return std::nullopt;
  return id;
}

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string origin_form(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::string(target);
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos) return "/";
  std::string_view path_and_query = rest.substr(path_start);
  path_and_query = path_and_query.substr(0, path_and_query.find('#'));
  if (path_and_query.starts_with('/')) return std::string(path_and_query);
  return "/" + std::string(path_and_query);
}

std::expected<std::string, std::string> decode_path_id(std::string_view segment) {
  std::string decoded = net::percent_decode(segment);
  if (!core::is_valid_utf8(decoded)) return std::unexpected("Invalid UTF-8 in `id`");
  return decoded;
}

bool is_json_content_type(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  std::string_view essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : type) {
    if (!is_tchar(c)) return false;
  }
  for (char c : subtype) {
    if (!is_tchar(c)) return false;
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  const size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

bool is_valid_authority(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:[]%@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

async::Task<ApiResponse> ApiRouter::serve(const RequestHeader& request, BodySource& body) const {
  const std::string full_target = origin_form(request.target());
  const std::string_view target = full_target;
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  const Route* route = nullptr;
  std::string_view id_segment;
  for (const Route& r : kRoutes) {
    if (auto m = match(path, r.path)) {
      route = &r;
      id_segment = *m;
      break;
    }
  }
  if (!route) co_return bare_status(404);

  http::verb verb = request.method();
  if (verb == http::verb::head) verb = http::verb::get;
  Handler handler = nullptr;
  for (size_t i = 0; i < route->method_count; ++i) {
    if (route->methods[i].verb == verb) handler = route->methods[i].handler;
  }
  if (!handler) {
    ApiResponse r = bare_status(405);
    r.headers.emplace_back("Allow", std::string(route->allow));
    co_return r;
  }

  // Host, then the cookie jar; both before the operation's own steps.
  auto host = request.find(http::field::host);
  if (host == request.end()) co_return plain_text(400, "Header of type `host` was missing");
  if (!is_valid_authority(host->value())) co_return plain_text(400, "invalid HTTP header (host)");
  Incoming in{request, RequestParts{std::string(request.method_string()), std::string(host->value()), {}}, id_segment,
              query};
  for (const auto& cookie : boost::make_iterator_range(request.equal_range(http::field::cookie))) {
    if (!in.parts.cookies.empty()) in.parts.cookies += "; ";
    in.parts.cookies += cookie.value();
  }
  // Holds the API for as long as this request runs.
  std::shared_ptr<Api> api = api_;
  co_return co_await handler(*api, in, body);
}

ApiRouter build_api_router(std::shared_ptr<Api> api) { return ApiRouter(std::move(api)); }

}  // namespace qv::api
