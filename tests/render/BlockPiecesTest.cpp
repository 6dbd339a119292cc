/*
 * Checks that a block of samples is cut into consecutive pieces of bounded length, and that
 * channel pointers can be moved to an offset within the block.
 */
#include "render/BlockPieces.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
std::vector<BlockPiece> piecesOf(int total, int maxPiece)
{
    std::vector<BlockPiece> pieces;
    for (const BlockPiece piece : BlockPieces(total, maxPiece))
        pieces.push_back(piece);
    return pieces;
}
} // namespace

TEST(BlockPieces, CoverTheBlockInOrderWithOnlyTheLastShorter)
{
    struct Case
    {
        int total;
        int maxPiece;
        std::vector<int> lengths;
    };
    // A total of zero or less yields no pieces, while a maximum of zero or less leaves the block
    // whole. The last two rows sit at the top of int, where rounding up by adding maxPiece to
    // total would overflow.
    const Case cases[] = {
        {0, 256, {}},
        {-5, 256, {}},
        {1, 256, {1}},
        {256, 256, {256}},
        {257, 256, {256, 1}},
        {600, 256, {256, 256, 88}},
        {512, 256, {256, 256}},
        {100, 0, {100}},
        {100, -1, {100}},
        {5, 1, {1, 1, 1, 1, 1}},
        {2147483647, 2147483647, {2147483647}},
        {2147483647, 2147483646, {2147483646, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.total << " in pieces of " << c.maxPiece);
        const std::vector<BlockPiece> pieces = piecesOf(c.total, c.maxPiece);
        // Stops here on a mismatch, since the loop below indexes lengths by piece.
        ASSERT_EQ(pieces.size(), c.lengths.size());
        EXPECT_EQ(BlockPieces(c.total, c.maxPiece).count(), static_cast<int>(c.lengths.size()));
        // Running sum of the lengths so far: 600 by 256 expects offsets 0, 256 and 512.
        int offset = 0;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            EXPECT_EQ(pieces[i].offset, offset);
            EXPECT_EQ(pieces[i].length, c.lengths[i]);
            EXPECT_EQ(pieces[i].last, i + 1 == pieces.size());
            offset += pieces[i].length;
        }
    }
}

TEST(BlockPieces, OffsetChannelsKeepNullChannelsNull)
{
    float left[8] = {};
    float right[8] = {};
    float* outputs[3] = {left, nullptr, right};
    float* into[3] = {};
    // A null channel plus 5 would no longer compare equal to null.
    float* const* moved = offsetChannels(outputs, 3, 5, into);
    EXPECT_EQ(moved, into);
    EXPECT_EQ(into[0], left + 5);
    EXPECT_EQ(into[1], nullptr);
    EXPECT_EQ(into[2], right + 5);
}
