/*
 * Pins down the names is_temporary_name accepts for a record: a dot, the record's name, ".tmp",
 * then either sixteen lowercase hex digits or a decimal number, optionally followed by a dash and
 * a second one.
 */
#include "temporary_file.hpp"

#include <gtest/gtest.h>

TEST(IsTemporaryName, KnowsOnlyTheNamesARunMakes) {
  EXPECT_TRUE(is_temporary_name(".Control.tmp3f09c2d17ab4e856", "Control"));
  EXPECT_TRUE(is_temporary_name(".Status.tmp0000000000000000", "Status"));
  EXPECT_TRUE(is_temporary_name(".Files.tmpffffffffffffffff", "Files"));
  // Left by earlier versions, which named them by process id and counter.
  EXPECT_TRUE(is_temporary_name(".Control.tmp1", "Control"));
  EXPECT_TRUE(is_temporary_name(".Control.tmp4194304", "Control"));
  EXPECT_TRUE(is_temporary_name(".Control.tmp12-3", "Control"));
  EXPECT_TRUE(is_temporary_name(".Files.tmp12-99", "Files"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp", "Control"));
  // A dash needs digits on both sides, so "12-" and "-3" both fail.
  EXPECT_FALSE(is_temporary_name(".Control.tmp12-", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp-3", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12x", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12-3-4", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp 12", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.bak", "Control"));
  // One digit short, then one too many: fifteen and seventeen fail, and the letters among them
  // rule out the decimal form too.
  EXPECT_FALSE(is_temporary_name(".Control.tmp3f09c2d17ab4e85", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp3f09c2d17ab4e8567", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp3F09C2D17AB4E856", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp3f09c2d17ab4e85g", "Control"));
  // The dash and counter belong to the decimal form alone.
  EXPECT_FALSE(is_temporary_name(".Control.tmp3f09c2d17ab4e856-2", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmpabc", "Control"));
  // Well formed, but another record's: the caller's record must match.
  EXPECT_FALSE(is_temporary_name(".Control.tmp3f09c2d17ab4e856", "Status"));
  EXPECT_FALSE(is_temporary_name("Control.tmp12", "Control"));
  EXPECT_FALSE(is_temporary_name(".Control.tmp12", "Status"));
  // The record must match whole, neither longer nor shorter.
  EXPECT_FALSE(is_temporary_name(".ControlX.tmp12", "Control"));
  EXPECT_FALSE(is_temporary_name(".Contro.tmp12", "Control"));
  // Names too short to hold even the prefix are refused.
  EXPECT_FALSE(is_temporary_name(".", "Control"));
  EXPECT_FALSE(is_temporary_name("", "Control"));
}
