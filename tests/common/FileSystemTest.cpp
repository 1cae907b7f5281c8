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

TEST(FileSystem, RevisionKinds) {
    uint8_t raw[TreeId::kSize] = {1};
    const TreeId tree(raw);
    EXPECT_EQ(Revision().kind, 0);
    EXPECT_TRUE(Revision().first_tree.IsNull());
    const Revision marked = Revision::MarkedNone();
    EXPECT_EQ(marked.kind, 0);
    EXPECT_EQ(marked.first_tree.data()[0], 0xFF);
    EXPECT_EQ(marked.second_tree.data()[0], 0xFF);
    EXPECT_EQ(marked.first_tree.data()[1], 0);
    EXPECT_EQ(Revision(tree, 5).kind, 1);
    EXPECT_EQ(Revision(tree, 5).GetNumber(), 5u);
    EXPECT_TRUE(Revision(tree, 5).second_tree.IsNull());
    EXPECT_EQ(Revision(tree, 5, tree, 6).kind, 3);
}

TEST(FileSystem, FreshChangeRecord) {
    FileSystem::Change change;
    EXPECT_EQ(change.tree_flag, 1);
    EXPECT_TRUE(change.first_flag);
    EXPECT_FALSE(change.from_history);
    EXPECT_EQ(change.kind, FileSystem::FileCreated);
}
