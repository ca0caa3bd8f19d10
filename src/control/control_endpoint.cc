#include "control/control_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "control/control_connection.h"
#include "control/local_ipc_metadata.h"
#include "core/log.h"

namespace qv::control {

async::Task<void> run_control_endpoint(std::optional<std::filesystem::path> metadata_path, EndpointTexts texts,
                                       ConnectionTask serve) {
  const std::string endpoint = describe_local_ipc_metadata_path(metadata_path);
  auto bound = co_await bind_local_ipc(std::move(metadata_path));
  if (!bound) {
    core::log::warn(kControlLogTarget, texts.bind_failed, {{"error", bound.error().message()}, {"endpoint", endpoint}});
    co_return;
  }
  std::unique_ptr<LocalIpcListener> listener = std::move(*bound);
  core::log::info(kControlLogTarget, texts.listening, {{"endpoint", endpoint}});
  // Connections run beside each other on the runtime, not on this task's strand.
  auto& runtime = boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context);
  auto executor = static_cast<boost::asio::io_context&>(runtime).get_executor();
  for (;;) {
    auto accepted = co_await accept_local_ipc(*listener);
    if (!accepted) {
      core::log::warn(kControlLogTarget, texts.accept_failed, {{"error", accepted.error().message()}});
      co_return;  // `listener` goes, and with it the metadata file
    }
    async::spawn(executor, serve(std::move(*accepted), listener->token()));
  }
}

}  // namespace qv::control
