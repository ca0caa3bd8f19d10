#include "quillvane-api/apis/api.h"

#include "quillvane-api/models/encode.h"

namespace qv::api {

async::Task<ApiResult<WrittenJson>> Api::get_sessions_written(const RequestParts& parts, const Header& header,
                                                              const DaemonIdQueryParams& query) {
  auto sessions = co_await get_sessions(parts, header, query);
  if (!sessions) co_return std::unexpected(sessions.error());
  co_return WrittenJson{write_json(*sessions)};
}

}  // namespace qv::api
