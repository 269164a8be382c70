/*
 * Checks how host file and directory names become RISC OS names: dots turn into slashes in both,
 * but only a file name loses what follows its last comma.
 */
#include "manifest_builder.hpp"

#include <gtest/gtest.h>

TEST(RiscosFileName, TranslatesHostNaming) {
  EXPECT_EQ("ReadMe/txt", riscos_file_name("ReadMe.txt"));
  EXPECT_EQ("!RunImage", riscos_file_name("!RunImage,ff8"));
  EXPECT_EQ("Sprites", riscos_file_name("Sprites,ff9"));
  // Only the last comma cuts: a.b,c,ffd loses ,ffd and keeps the earlier comma, which gives a/b,c.
  EXPECT_EQ("a/b,c", riscos_file_name("a.b,c,ffd"));
  EXPECT_EQ("", riscos_file_name(",ffd"));
  EXPECT_EQ("", riscos_file_name(","));
  EXPECT_EQ("name", riscos_file_name("name,"));
  EXPECT_EQ("archive/tar/gz", riscos_file_name("archive.tar.gz"));
  EXPECT_EQ("x/y", riscos_file_name("x.y,not-a-type"));
  EXPECT_EQ("/", riscos_file_name("."));
  EXPECT_EQ("Plain", riscos_file_name("Plain"));
  EXPECT_EQ("caf\xc3\xa9", riscos_file_name("caf\xc3\xa9,fff"));
}

TEST(RiscosDirectoryName, TranslatesDotsOnly) {
  EXPECT_EQ("Docs/old", riscos_directory_name("Docs.old"));
  EXPECT_EQ("!Hoddrix", riscos_directory_name("!Hoddrix"));
  EXPECT_EQ("Dir,ffd", riscos_directory_name("Dir,ffd"));
  EXPECT_EQ("a/b,c", riscos_directory_name("a.b,c"));
}
