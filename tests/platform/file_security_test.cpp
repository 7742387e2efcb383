// Whether a folder is the program's own: made or secured with its list, and writable by
// nobody the list leaves out.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_machine_root.h"
#include "common/wine.h"
#include "platform/file_security.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

FolderSecurity List(bool users) {
  FolderSecurity security;
  security.Owner = kTrusteeAdministrators;
  security.Entries.push_back({kTrusteeLocalSystem, kRightsFullControl, true});
  security.Entries.push_back({kTrusteeAdministrators, kRightsFullControl, true});
  if (users) security.Entries.push_back({kTrusteeUsers, kRightsModify, true});
  return security;
}

TEST(FileSecurity, OnlyAFolderWithNoWriterBeyondTheListIsOwn) {
  VEXIL_SKIP_UNDER_WINE("Wine does not read a folder's access list back as Windows does");
  testing::TempMachineRoot root;
  const auto own = root.path() / "own";
  CreateSecuredFolder(own, List(false));
  EXPECT_TRUE(IsOwnFolder(own, List(false)));
  // Users may write: that suits a list that grants it, and no list that does not.
  const auto shared = root.path() / "shared";
  CreateSecuredFolder(shared, List(true));
  EXPECT_TRUE(IsOwnFolder(shared, List(true)));
  EXPECT_FALSE(IsOwnFolder(shared, List(false)));
  EXPECT_FALSE(IsOwnFolder(root.path() / "missing", List(false)));
  std::error_code ec;
  fs::create_directory_symlink(own, root.path() / "link", ec);
  if (!ec) {
    EXPECT_FALSE(IsOwnFolder(root.path() / "link", List(false)));  // never through a link
  }
}

}  // namespace
}  // namespace vexil::platform
