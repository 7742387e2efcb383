// Folder trees are walked and deleted without ever entering a link to a folder: a symbolic
// link here, a junction on the target system (where the system can make one).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/folder_link.h"
#include "common/temp_machine_root.h"
#include "platform/file_security.h"
#include "platform/file_tree.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders and fills the file with size bytes, so the tests can add up
// freed space exactly.
void Write(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

// Runs four operations over the same tree, rebuilt for each. Its one real file has 7 bytes, while
// the linked folders hold files of 4096 and 100, so a walk that enters a link shows up in the byte
// count as well as in missing files.
TEST(FileTree, LinksToFoldersAreNeverEntered) {
  testing::TempMachineRoot root;
  const auto precious = root.path() / "Precious";
  const auto tree = root.path() / "Tree";
  struct Case {
    std::string label;
    std::function<void()> run;
  } cases[] = {
      {"list",
       [&] {
         const auto listing = files::ListTree(tree, true);
         EXPECT_FALSE(listing.Error) << *listing.Error;
         std::vector<std::string> seen;
         // Forward slashes from generic_string and the sort below make the comparison independent
         // of the platform and of the order of the walk.
         for (const auto& e : listing.Entries) seen.push_back(e.Path.lexically_relative(tree).generic_string());
         std::sort(seen.begin(), seen.end());
         EXPECT_EQ(seen, (std::vector<std::string>{"link", "real", "real/deep-link", "real/file.tmp"}));
         const auto link = std::find_if(listing.Entries.begin(), listing.Entries.end(),
                                        [&](const auto& e) { return e.Path == tree / "link"; });
         // Guards the dereference below. It leaves only this lambda, so the checks on Precious
         // after c.run() still happen.
         ASSERT_NE(link, listing.Entries.end());
         EXPECT_EQ(link->Kind, files::EntryKind::Link);
         EXPECT_TRUE(files::IsLink(tree / "real" / "deep-link"));
         EXPECT_FALSE(files::IsLink(tree / "real"));
         EXPECT_TRUE(files::ListTree(tree / "link", true).Error) << "a link is no folder to list";
       }},
      {"measure", [&] { EXPECT_EQ(files::MeasureTree(tree).Bytes, 7); }},
      {"delete contents",
       [&] {
         const auto outcome = files::DeleteContents(tree, true);
         EXPECT_FALSE(outcome.Error);
         EXPECT_EQ(outcome.FreedBytes, 7);
         // is_empty throws if the folder is gone, so this also shows that tree itself stays.
         EXPECT_TRUE(fs::is_empty(tree));
       }},
      {"remove tree",
       [&] {
         RemoveFolderTree(tree);
         EXPECT_FALSE(files::Exists(tree));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All but the last case leave the folder behind, and two of them leave its links, which can't
    // be made again over existing ones.
    if (files::Exists(tree)) RemoveFolderTree(tree);
    Write(precious / "keep.doc", 4096);
    Write(precious / "nested" / "keep2.doc", 100);
    Write(tree / "real" / "file.tmp", 7);
    VEXIL_MAKE_FOLDER_LINK_OR_SKIP(precious, tree / "link");
    // A second link one folder down checks that links are spotted below the top level too.
    VEXIL_MAKE_FOLDER_LINK_OR_SKIP(precious / "nested", tree / "real" / "deep-link");
    c.run();
    EXPECT_TRUE(fs::exists(precious / "keep.doc"));
    EXPECT_TRUE(fs::exists(precious / "nested" / "keep2.doc"));
  }
}

// A folder reached through a link anywhere on its way is refused, not walked: a link swapped
// in above the folder would carry the walk elsewhere otherwise.
TEST(FileTree, ALinkOnTheWayIsRefused) {
  testing::TempMachineRoot root;
  const auto precious = root.path() / "Precious";
  Write(precious / "nested" / "keep.log", 10);
  Write(precious / "nested" / "deeper" / "keep.log", 10);
  VEXIL_MAKE_FOLDER_LINK_OR_SKIP(precious, root.path() / "via");
  // nested is a real folder; only via above it is a link. Looking at the last part of the path
  // alone would let it pass.
  const auto folder = root.path() / "via" / "nested";
  struct Case {
    std::string label;
    // Brings the different result types down to one optional message, empty when the call was
    // accepted.
    std::function<std::optional<std::string>()> error;
  } cases[] = {
      {"list", [&] { return files::ListTree(folder, true).Error; }},
      {"measure", [&] { return files::MeasureTree(folder).Bytes ? std::nullopt : std::optional(files::MeasureTree(folder).Error); }},
      {"delete contents", [&] { return files::DeleteContents(folder, true).Error; }},
      {"delete matching files", [&] { return files::DeleteMatchingFiles(folder, [](std::string_view) { return true; }).Error; }},
      {"remove tree", [&] { return files::RemoveTree(folder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto error = c.error();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("via"), std::string::npos) << *error;
    EXPECT_TRUE(fs::exists(precious / "nested" / "keep.log"));
    EXPECT_TRUE(fs::exists(precious / "nested" / "deeper" / "keep.log"));
  }
}

// Only the regular files whose name is accepted go, in every folder below; folders and links stay.
TEST(FileTree, DeleteMatchingFilesKeepsFoldersAndLinks) {
  testing::TempMachineRoot root;
  const auto tree = root.path() / "Tree";
  Write(tree / "a.log", 5);
  Write(tree / "b.txt", 7);
  Write(tree / "sub" / "deeper" / "c.log", 11);
  Write(root.path() / "outside.log", 3);
#ifndef _WIN32  // Wine makes no links to files
  // Its name matches the filter, so only its being a link keeps it from being deleted.
  fs::create_symlink(root.path() / "outside.log", tree / "link.log");
#endif
  // Accepts a.log (5) and c.log (11), hence 16 freed bytes. Counting b.txt would give 23, and
  // following the link to outside.log 19.
  const auto outcome = files::DeleteMatchingFiles(tree, [](std::string_view name) { return name.ends_with(".log"); });
  EXPECT_FALSE(outcome.Error);
  EXPECT_EQ(outcome.FreedBytes, 16);
  EXPECT_FALSE(fs::exists(tree / "a.log"));
  EXPECT_FALSE(fs::exists(tree / "sub" / "deeper" / "c.log"));
  EXPECT_TRUE(fs::is_directory(tree / "sub" / "deeper"));
  EXPECT_TRUE(fs::exists(tree / "b.txt"));
#ifndef _WIN32
  // is_symlink looks at the link itself, so it notices a removed link even though outside.log
  // still exists.
  EXPECT_TRUE(fs::is_symlink(tree / "link.log"));
#endif
  EXPECT_TRUE(fs::exists(root.path() / "outside.log"));
}

}  // namespace
}  // namespace vexil::platform
