/*
 * Looks a user up with a buffer of the call's own, enlarged until the entry fits, and returns
 * copies.
 */
#include "platform/linux/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vexil::platform::linux_users {

std::optional<UserEntry> LookUp(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // From 16384 bytes, six doublings reach 1 MiB; ERANGE at that size ends as no entry.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found) return std::nullopt;
    // The text lies in `buffer`, which dies on return.
    return UserEntry{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : "",
                     found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace vexil::platform::linux_users
