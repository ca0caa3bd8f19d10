#pragma once

// What to start: program and arguments, working folder, environment and the
// three standard streams. Programs are executed directly, never through a shell.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::proc {

// How one standard stream of the child is connected.
enum class Stdio { pipe, inherit, null };

// A complete environment for a child, by name.
class Environment {
 public:
  Environment() = default;
  // A copy of this process's environment now.
  static Environment current();

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(const std::string& name) const;
  const std::map<std::string, std::string>& vars() const { return vars_; }

  // "NAME=value" entries, for exec.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

struct Command {
  // Program first, then its arguments; at least one text. A program without "/"
  // is looked up on this process's PATH.
  std::vector<std::string> argv;
  // The child's working folder; empty keeps this process's.
  std::string cwd;
  // The child's whole environment; nullopt inherits this process's.
  std::optional<Environment> env;
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // The slave side of a pty to run the child on, or -1: the child then leads
  // a session of its own with it as controlling terminal and as all three
  // standard streams (the Stdio modes are not used).
  int terminal = -1;
};

}  // namespace qv::proc
