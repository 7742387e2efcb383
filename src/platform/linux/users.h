#pragma once
// The system's user database, read safely from any thread (getpwuid hands every caller one
// shared buffer, which another thread's look-up overwrites while it is read).

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexil::platform::linux_users {

struct UserEntry {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  std::string Home;
};

// The entry of `uid`; none when the database has none or cannot be read.
[[nodiscard]] std::optional<UserEntry> LookUp(uid_t uid);

}  // namespace vexil::platform::linux_users
