#include "core/log_capture.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/base_sink.h>

#include "core/log_output.h"

namespace qv::core::log {

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

}  // namespace

struct LogCapture::Impl {
  detail::Output previous;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture(std::string_view filter) : impl_(std::make_unique<Impl>()) {
  auto parsed = LogFilter::parse(filter);
  if (!parsed) throw std::invalid_argument(parsed.error());
  impl_->previous = detail::current_output();
  detail::set_output({detail::keep_filter(std::move(*parsed)), impl_->sink, false});
}

LogCapture::~LogCapture() { detail::set_output(impl_->previous); }

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

bool LogCapture::contains(std::string_view needle) const {
  auto all = lines();
  return std::ranges::any_of(all, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void LogCapture::clear() { impl_->sink->clear(); }

}  // namespace qv::core::log
