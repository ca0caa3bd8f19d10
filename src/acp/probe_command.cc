#include "acp/probe_command.h"

#include <exception>
#include <iostream>
#include <system_error>

#include "acp/probe.h"
#include "async/runtime.h"
#include "json/writer.h"
#include "proc/signals.h"

namespace qv::acp {

std::string resolve_probe_cwd(const std::optional<std::filesystem::path>& cwd) {
  if (cwd) return cwd->string();
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) return "/";
  return current.string();
}

int run_acp_command(const AcpOptions& options, std::ostream& out, std::ostream& err) {
  // A write to an agent that has gone must fail, not end this process.
  proc::ignore_sigpipe();

  ProbeInputs inputs{options.command,
                     resolve_probe_cwd(options.cwd),
                     options.prompt,
                     options.probe,
                     options.no_prompt,
                     options.reject_permissions};

  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    err << "error: failed to start async runtime: " << e.what() << "\n";
    return 1;
  }
  AcpProbeReport report = runtime->block_on(run_acp_probe(std::move(inputs)));
  runtime.reset();

  if (options.json) {
    out << qv::json::dump_pretty(report_to_json(report)) << "\n";
  } else {
    out << report_to_text(report, options.probe);
  }
  out.flush();
  return report_exit_status(report);
}

int run_acp_command(const AcpOptions& options) { return run_acp_command(options, std::cout, std::cerr); }

}  // namespace qv::acp
