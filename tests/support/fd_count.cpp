/*
 * Lists the descriptors this process has open by reading /proc/self/fd, each paired with its link
 * target. The count is just that list's size, so both leave out the descriptor opendir itself
 * holds.
 */
#include "tests/support/fd_count.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

std::vector<std::string> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) throw std::runtime_error("cannot list /proc/self/fd");
  const int own = ::dirfd(dir);
  std::vector<std::string> out;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the . and .. entries of the directory.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink does not null-terminate, so only its n bytes are kept; a failed readlink shows as
    // "?".
    out.push_back(std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  ::closedir(dir);
  return out;
}

int OpenDescriptorCount() { return static_cast<int>(OpenDescriptors().size()); }

}  // namespace testsupport
