#include "platform/console_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::platform {

struct ConsoleSignalListeners::Registration {
  std::function<void()> on_event;
  std::array<std::uint64_t, 3> seen{};
  std::array<bool, 3> registered{};
};

namespace {

// Process-wide by nature: a signal handler can reach nothing else. The handler
// only touches lock-free atomics and write(2), both async-signal-safe.
std::array<std::atomic<std::uint64_t>, 3> g_event_counts{};
std::array<std::atomic<int>, 3> g_listener_counts{};
std::atomic<int> g_wake_write_fd{-1};

std::size_t index_of(ConsoleEvent event) { return static_cast<std::size_t>(event); }

int index_of_signal(int sig) {
  for (ConsoleEvent event : kConsoleEvents) {
    if (console_event_signal(event) == sig) return static_cast<int>(index_of(event));
  }
  return -1;
}

void on_signal(int sig) {
  const int saved_errno = errno;
  const int index = index_of_signal(sig);
  if (index < 0) return;
  if (g_listener_counts[index].load() == 0) {
    // Nobody listens: behave as if we had never asked for the signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
    return;
  }
  g_event_counts[index].fetch_add(1);
  const int fd = g_wake_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending wake-up; losing this byte is fine.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// Fans events out from the signal handler to the registered callbacks.
class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher* dispatcher = new Dispatcher();  // lives for the process
    return *dispatcher;
  }

  std::error_code start() {
    std::lock_guard lock(start_mutex_);
    if (started_) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::system_category()};
    // The read end blocks: the dispatch thread sleeps on it.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    g_wake_write_fd.store(fds[1]);
    std::thread([this, read_fd = fds[0]] { run(read_fd); }).detach();
    started_ = true;
    return {};
  }

  void add(ConsoleSignalListeners::Registration* r) {
    std::lock_guard lock(mutex_);
    registrations_.push_back(r);
  }

  void remove(ConsoleSignalListeners::Registration* r) {
    std::lock_guard lock(mutex_);
    std::erase(registrations_, r);
  }

 private:
  void run(int read_fd) {
    char buffer[64];
    for (;;) {
      ssize_t n = ::read(read_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Callbacks run under the lock so that none runs after remove() returns.
      std::lock_guard lock(mutex_);
      for (auto* r : registrations_) {
        if (r->on_event) r->on_event();
      }
    }
  }

  std::mutex start_mutex_;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<ConsoleSignalListeners::Registration*> registrations_;
};

std::error_code register_listener(ConsoleEvent event) {
  const std::size_t i = index_of(event);
  g_listener_counts[i].fetch_add(1);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(console_event_signal(event), &action, nullptr) != 0) {
    const int err = errno;
    g_listener_counts[i].fetch_sub(1);
    return {err, std::system_category()};
  }
  return {};
}

void release_listener(ConsoleEvent event) { g_listener_counts[index_of(event)].fetch_sub(1); }

}  // namespace

std::string_view console_event_label(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC: return "Ctrl+C";
    case ConsoleEvent::ConsoleClose: return "console close";
    case ConsoleEvent::SystemShutdown: return "system shutdown";
  }
  return "";
}

int console_event_signal(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC: return SIGINT;
    case ConsoleEvent::ConsoleClose: return SIGHUP;
    case ConsoleEvent::SystemShutdown: return SIGTERM;
  }
  return 0;
}

std::expected<ConsoleSignalListeners, std::error_code> ConsoleSignalListeners::install(
    std::function<void()> on_event) {
  Dispatcher& dispatcher = Dispatcher::instance();
  if (std::error_code ec = dispatcher.start()) return std::unexpected(ec);
  auto registration = std::make_unique<Registration>();
  registration->on_event = std::move(on_event);
  for (ConsoleEvent event : kConsoleEvents) {
    const std::size_t i = index_of(event);
    // Events from here on are latched for this set.
    registration->seen[i] = g_event_counts[i].load();
    if (std::error_code ec = register_listener(event)) {
      for (ConsoleEvent made : kConsoleEvents) {
        if (registration->registered[index_of(made)]) release_listener(made);
      }
      return std::unexpected(ec);
    }
    registration->registered[i] = true;
  }
  dispatcher.add(registration.get());
  return ConsoleSignalListeners(std::move(registration));
}

ConsoleSignalListeners::ConsoleSignalListeners(std::unique_ptr<Registration> registration)
    : registration_(std::move(registration)) {}

ConsoleSignalListeners::ConsoleSignalListeners(ConsoleSignalListeners&&) noexcept = default;

ConsoleSignalListeners& ConsoleSignalListeners::operator=(ConsoleSignalListeners&& other) noexcept {
  if (this != &other) {
    ConsoleSignalListeners dropped(std::move(*this));
    registration_ = std::move(other.registration_);
  }
  return *this;
}

ConsoleSignalListeners::~ConsoleSignalListeners() {
  if (!registration_) return;
  Dispatcher::instance().remove(registration_.get());
  for (ConsoleEvent event : kConsoleEvents) {
    if (registration_->registered[index_of(event)]) release_listener(event);
  }
}

bool ConsoleSignalListeners::take(ConsoleEvent event) {
  const std::size_t i = index_of(event);
  const std::uint64_t now = g_event_counts[i].load();
  if (now == registration_->seen[i]) return false;
  registration_->seen[i] = now;
  return true;
}

}  // namespace qv::platform
