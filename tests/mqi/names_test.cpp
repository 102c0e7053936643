// names_test.cpp -- the mapping of queue manager names to folder names is
// one-to-one and never yields a path with more than one component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/names.h"

namespace {

// Checks that a queue manager name survives the trip to a folder name and back, that folder names
// outside the mapping are refused, and that fixed-width name fields are cut correctly.
TEST(NamesTest, FolderNamesAreSingleComponentsAndRoundTrip) {
  const std::vector<std::string> names = {"QM1", "a/b", "%", "%2F", ".x", "x.", "a%2Eb", "_/_"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(mqi::IsValidObjectName(name));
    std::string folder = mqi::FolderForQMgr(name);
    EXPECT_EQ(folder.find('/'), std::string::npos);
    EXPECT_NE(folder[0], '.');
    std::string back;
    ASSERT_TRUE(mqi::QMgrFromFolder(folder, &back));
    EXPECT_EQ(back, name);
  }
}

TEST(NamesTest, ForeignFolderNamesAreNotQueueManagers) {
  // "%41" would be a second spelling of "A", breaking one-to-one, and "a%2" stops inside an
  // escape.
  for (const std::string folder : {".creating-abc", ".deleting-1-2", "..", ".", "%41", "a%2"}) {
    SCOPED_TRACE(folder);
    std::string name;
    EXPECT_FALSE(mqi::QMgrFromFolder(folder, &name));
  }
}

TEST(NamesTest, FieldsEndAtNulOrTrailingBlanks) {
  // The blank before C belongs to the name; only the trailing four go.
  char field[8] = {'A', 'B', ' ', 'C', ' ', ' ', ' ', ' '};
  EXPECT_EQ(mqi::NameFromField(field, sizeof field), "AB C");
  // C and D after the NUL are ignored.
  char nul[8] = {'A', 'B', 0, 'C', 'D', 0, 0, 0};
  EXPECT_EQ(mqi::NameFromField(nul, sizeof nul), "AB");
}

}  // namespace
