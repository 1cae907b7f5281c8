/*
 * Checks that IsCommonResult accepts 0 to 5 and 7 to 10 but not 6 or anything from 11 up, and that
 * ResultName falls back to "Unknown result" for 14 and -1.
 */
#include "common/FileSystem.h"

#include <gtest/gtest.h>

TEST(FileSystem, CommonResultsAndNames) {
    for (unsigned v : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u}) EXPECT_TRUE(IsCommonResult(v)) << v;
    for (unsigned v : {6u, 11u, 12u, 13u, 14u, 4000000000u}) EXPECT_FALSE(IsCommonResult(v)) << v;
    EXPECT_STREQ(ResultName(FileSystem::PublicLinkLimit), "Public link limit");
    EXPECT_STREQ(ResultName(FileSystem::TooLargeFile), "Too large file");
    EXPECT_STREQ(ResultName(FileSystem::NotPermittedSymlink), "Not permitted symlink");
    EXPECT_STREQ(ResultName(14), "Unknown result");
    EXPECT_STREQ(ResultName(-1), "Unknown result");
}
