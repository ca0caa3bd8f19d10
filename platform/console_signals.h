// Console control events on Linux: SIGINT is "Ctrl+C", SIGHUP "console close"
// and SIGTERM "system shutdown".
//
// A ConsoleSignalListeners latches each kind of event from the moment it is
// installed; several events of one kind between two take() calls count once.
// The on_event callback runs on a process-wide dispatch thread after every
// event, so the owner can wake whatever waits for take() to succeed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace qv::platform {

enum class ConsoleEvent { CtrlC, ConsoleClose, SystemShutdown };

inline constexpr std::array<ConsoleEvent, 3> kConsoleEvents = {
    ConsoleEvent::CtrlC, ConsoleEvent::ConsoleClose, ConsoleEvent::SystemShutdown};

// "Ctrl+C", "console close", "system shutdown".
std::string_view console_event_label(ConsoleEvent event);

// The signal number that stands for the event on this platform.
int console_event_signal(ConsoleEvent event);

class ConsoleSignalListeners {
 public:
  // Registers the three listeners in kConsoleEvents order; when one fails the
  // ones already made are released and the system error is returned. While no
  // listener of a kind exists, that signal gets the system's default action.
  static std::expected<ConsoleSignalListeners, std::error_code> install(
      std::function<void()> on_event);

  ConsoleSignalListeners(ConsoleSignalListeners&&) noexcept;
  ConsoleSignalListeners& operator=(ConsoleSignalListeners&&) noexcept;
  ~ConsoleSignalListeners();

  // True when an event of this kind arrived since install or the last true
  // answer for it; answering true re-arms the listener.
  bool take(ConsoleEvent event);

  struct Registration;  // internal to the implementation

 private:
  explicit ConsoleSignalListeners(std::unique_ptr<Registration> registration);
  std::unique_ptr<Registration> registration_;
};

}  // namespace qv::platform
