/*
 * Pins down which file names count as a record's temporaries: a dot, the record's name, ".tmp" and
 * a number, optionally followed by a hyphen and a second number.
 */
#include "temporary_file.hpp"

#include <gtest/gtest.h>

TEST(IsTemporaryName, KnowsOnlyTheNamesARunMakes) {
  EXPECT_TRUE(is_temporary_name(".Control.tmp1", "Control"));
  EXPECT_TRUE(is_temporary_name(".Control.tmp4194304", "Control"));
  EXPECT_TRUE(is_temporary_name(".Control.tmp12-3", "Control"));
  EXPECT_TRUE(is_temporary_name(".Files.tmp12-99", "Files"));
  // The first number is required, and a hyphen must have digits on both sides.
  EXPECT_FALSE(is_temporary_name(".Control.tmp", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12-", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp-3", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12x", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12-3-4", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp 12", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.bak", "Control"));
  EXPECT_FALSE(is_temporary_name("Control.tmp12", "Control"));
  // The record's name must match whole, neither longer nor shorter.
  EXPECT_FALSE(is_temporary_name(".Control.tmp12", "Status"));
  EXPECT_FALSE(is_temporary_name(".ControlX.tmp12", "Control"));
  EXPECT_FALSE(is_temporary_name(".Contro.tmp12", "Control"));
  EXPECT_FALSE(is_temporary_name(".", "Control"));
  EXPECT_FALSE(is_temporary_name("", "Control"));
}
