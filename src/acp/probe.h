// The acp probe: drives one agent through initialize, session/new and one
// prompt outside the daemon, answering its permission requests itself, and
// reports what the agent announced and streamed.
#pragma once

#include <memory>
#include <string>

#include "acp/connection.h"
#include "acp/probe_report.h"
#include "async/asio.h"

namespace qv::acp {

struct ProbeInputs {
  std::string command;  // the agent command text, as the user wrote it
  std::string cwd;      // sent with session/new as it is
  std::string prompt;
  bool probe = false;       // stop after initialize
  bool no_prompt = false;   // stop after session/new
  bool reject_permissions = false;
};

// Runs the whole probe on the caller's executor and yields the report. The
// agent is started in this process's folder, in its own process group, and
// its group is killed when the probe ends; its standard error is copied to
// this process's standard error as it comes.
async::Task<AcpProbeReport> run_acp_probe(ProbeInputs inputs);

// The protocol steps, run as the connection's main task; records the outcome
// in progress and never fails itself.
async::Task<void> drive_probe(Connection& connection, std::shared_ptr<ProbeProgress> progress, std::string cwd,
                              std::string prompt, bool probe, bool no_prompt);

// Registers the probe's two callbacks (permission requests, session updates).
void register_probe_client(Connection& connection, std::shared_ptr<ProbeCollected> collected,
                           bool reject_permissions);

}  // namespace qv::acp
