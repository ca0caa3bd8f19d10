#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/env.h"
#include "core/log_format.h"
#include "core/log_output.h"

namespace qv::core::log {

namespace detail {

std::atomic<Level> g_max_level{Level::Off};

namespace {

// The one process-wide log output; installing it is the purpose of init_logging.
struct State {
  std::mutex mu;  // serialises installs; logging itself only reads the atomics
  std::vector<std::unique_ptr<LogFilter>> filters;
  std::atomic<const LogFilter*> filter{nullptr};
  std::atomic<bool> color{false};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::logger logger{"quillvane", dist};

  State() {
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool target_enabled(Level level, std::string_view target) {
  const LogFilter* filter = state().filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, FieldList fields, const Span* span) {
  State& s = state();
  std::string line = format_line(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                                 level, target, message, fields, s.color.load(std::memory_order_relaxed), span);
  s.logger.log(spdlog::level::info, std::string_view(line));
}

Output current_output() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return Output{s.filter.load(), s.sink, s.color.load()};
}

void set_output(const Output& output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = output.sink;
  if (output.sink) {
    output.sink->set_pattern("%v");
    s.dist->set_sinks({output.sink});
  } else {
    s.dist->set_sinks({});
  }
  s.color.store(output.color);
  s.filter.store(output.filter, std::memory_order_release);
  g_max_level.store(output.filter ? output.filter->max_level() : Level::Off, std::memory_order_relaxed);
}

const LogFilter* keep_filter(LogFilter filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.filters.push_back(std::make_unique<LogFilter>(std::move(filter)));
  return s.filters.back().get();
}

}  // namespace detail

void init_logging() {
  FilterChoice chosen = choose_log_filter(env_var("QUILLVANE_LOG"));
  if (chosen.warning) std::fprintf(stderr, "warning: %s\n", chosen.warning->c_str());
  LogFilter filter = std::move(chosen.filter);
  bool color = color_wanted(env_var("NO_COLOR"), ::isatty(STDERR_FILENO) == 1);
  detail::set_output({detail::keep_filter(std::move(filter)), std::make_shared<spdlog::sinks::stderr_sink_mt>(), color});
}

}  // namespace qv::core::log
