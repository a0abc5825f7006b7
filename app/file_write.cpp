#include "app/file_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace printrelay {

bool WriteAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CommitTemporary(int fd, const std::string& temp, const std::string& target, bool ok) {
  ok = ok && ::fsync(fd) == 0;
  // A failed close can be a failed write that was delayed until now.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace printrelay
