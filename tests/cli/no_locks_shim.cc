// Preloaded into a program (LD_PRELOAD) to make it run as on a file system
// that keeps no locks (some network file systems): every fcntl record lock
// call fails with ENOLCK. Every other fcntl call goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool is_lock_call(int cmd) {
  switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      return true;
    default:
      return false;
  }
}

using Fcntl = int (*)(int, int, ...);

// Every fcntl command takes at most one argument, an int or a pointer: a
// pointer-sized value carries either.
int forward(const char* name, int fd, int cmd, void* arg) {
  if (is_lock_call(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  const auto next = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, cmd, arg);
}

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return forward("fcntl64", fd, cmd, arg);
}

}  // extern "C"
