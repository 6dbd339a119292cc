#pragma once
// A block in consecutive pieces of at most a given length, for code whose
// buffers hold less than a device block: the renderer's plug-in buses and
// track buffers, the sampler's instrument chunks, a plug-in's prepared block
// size.
//
//     for (const BlockPiece piece : BlockPieces(numSamples, maxPiece))
//         process(offsetChannels(outputs, channels, piece.offset, pieceOutputs), piece.length);
//
// Any thread; never allocates.

struct BlockPiece
{
    int offset; // from the block's first sample
    int length; // 1..maxPiece
    bool last;  // the piece that ends the block
};

class BlockPieces
{
public:
    // A block of total samples (none when total <= 0); maxPiece <= 0 means
    // the whole block in one piece.
    BlockPieces(int total, int maxPiece) noexcept
        : total(total > 0 ? total : 0), maxPiece(maxPiece > 0 ? maxPiece : (total > 0 ? total : 1))
    {
    }

    class Iterator
    {
    public:
        Iterator(int offset, int total, int maxPiece) noexcept
            : offset(offset), total(total), maxPiece(maxPiece)
        {
        }
        BlockPiece operator*() const noexcept
        {
            const int length = total - offset < maxPiece ? total - offset : maxPiece;
            return {offset, length, offset + length >= total};
        }
        Iterator& operator++() noexcept
        {
            offset = total - offset <= maxPiece ? total : offset + maxPiece;
            return *this;
        }
        bool operator!=(const Iterator& other) const noexcept { return offset != other.offset; }

    private:
        int offset;
        int total;
        int maxPiece;
    };

    Iterator begin() const noexcept { return {0, total, maxPiece}; }
    Iterator end() const noexcept { return {total, total, maxPiece}; }
    // How many pieces there are.
    int count() const noexcept { return total == 0 ? 0 : (total - 1) / maxPiece + 1; }

private:
    int total;
    int maxPiece;
};

// The first channels of a block's outputs from sample offset on: into[c] is
// outputs[c] + offset, null where outputs[c] is null. Returns into.
inline float* const* offsetChannels(float* const* outputs, int channels, int offset, float** into) noexcept
{
    for (int c = 0; c < channels; ++c)
        into[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
    return into;
}
