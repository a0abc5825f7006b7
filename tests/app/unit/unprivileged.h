#pragma once
// File modes mean nothing to root, and the tests run as root on CI: checks of read-only files
// and folders run in a child process as an ordinary user.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace printrelay::testing {

inline constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup

// Hands a folder tree to the user the checks run as (a no-op when the tests are not root).
inline void GiveToUnprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  [[maybe_unused]] int rc = ::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    rc = ::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId);
}

// The check's result (0 for success) as computed in a child process without root's rights;
// 126 when the child could not give them up.
inline int RunUnprivileged(const std::function<int()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                             ::setuid(kUnprivilegedId) != 0))
      ::_exit(126);
    ::_exit(check());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace printrelay::testing
