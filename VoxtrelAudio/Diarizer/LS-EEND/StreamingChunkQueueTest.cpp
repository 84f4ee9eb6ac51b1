/*
 * Tests the queue's float sizes, the exact windows it returns, negative right context and
 * constructor checks. The main check is a random-piece run compared with a reference stream built
 * the same way. Each test works on copies of the popped views, because any later change to the
 * queue ends a view.
 */
#include "VoxtrelAudio/Diarizer/LS-EEND/StreamingChunkQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace voxtrel {
namespace {

// Values run from from + 1, so none is 0 and real data never looks like left-context zeros.
// counting(5, 3) gives 6, 7, 8.
std::vector<float> counting(std::size_t from, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(from + i + 1);
  }
  return values;
}

// Copies the view, since the next append, pop or reset may leave it dangling.
std::vector<float> copy(std::span<const float> view) {
  return {view.begin(), view.end()};
}

TEST(StreamingChunkQueueTest, SizesInFloats) {
  // Stride 3: the chunk is 4 × 3 = 12 floats, the left context 2 × 3 = 6, the whole context (2 +
  // 1) × 3 = 9, and 12 + 9 = 21 padded.
  const StreamingChunkQueue queue(4, 2, 1, 3);
  EXPECT_EQ(12u, queue.chunkFloats());
  EXPECT_EQ(6u, queue.leftContextFloats());
  EXPECT_EQ(9u, queue.contextFloats());
  EXPECT_EQ(21u, queue.paddedChunkFloats());
}

TEST(StreamingChunkQueueTest, ChunksCarryTheirContextAndStartAfterLeftZeros) {
  // Chunk 2 frames, context 1 + 1 frame, 2 floats per frame.
  StreamingChunkQueue queue(2, 1, 1, 2);
  queue.append(counting(0, 5));
  EXPECT_TRUE(queue.popChunk().empty());  // 2 zeros + 5 values < 8
  queue.append(counting(5, 3));
  EXPECT_EQ(1u, queue.availableChunks());
  // The first window is the 2 left zeros followed by values 1 to 6, which is 8 floats: 4 of chunk
  // and 4 of context.
  EXPECT_EQ((std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}), copy(queue.popChunk()));
  // head_ is now 4 of 10 floats, so only 6 remain, fewer than the 8 needed.
  EXPECT_TRUE(queue.popChunk().empty());
  // 18 floats minus head_ 4 leaves 14, and 14 - 4 of context = 10, which holds 2 chunks of 4.
  queue.append(counting(8, 8));
  EXPECT_EQ(2u, queue.availableChunks());
  // Two chunks at once: 2 × 4 floats plus the 4 of context.
  EXPECT_EQ((std::vector<float>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
            copy(queue.popAllChunks()));
  // head_ has moved to 12 of 18, leaving 6. Minus 4 of context, values 15 and 16 remain.
  EXPECT_EQ(2, queue.queuedBeyondContext());
  queue.reset();
  // Back to just the 2 left zeros, which is 2 short of the 4-float context.
  EXPECT_EQ(-2, queue.queuedBeyondContext());
  queue.appendZeros(6);
  // 2 zeros plus 6 appended zeros make exactly one 8-float window.
  EXPECT_EQ((std::vector<float>(8, 0.0f)), copy(queue.popChunk()));
}

TEST(StreamingChunkQueueTest, ANegativeRightContextShortensEveryChunk) {
  // Left 3, right -2: each chunk of 4 frames comes with 1 frame of context.
  StreamingChunkQueue queue(4, 3, -2, 1);
  queue.append(counting(0, 2));
  // The left context is 3 floats and the whole context 1, so a window is 5 floats. It starts at
  // the 3 zeros, and head_ then moves on by 4.
  EXPECT_EQ((std::vector<float>{0, 0, 0, 1, 2}), copy(queue.popChunk()));
  queue.append(counting(2, 4));
  // The window starts at index 4, which holds value 2, followed by the four new values.
  EXPECT_EQ((std::vector<float>{2, 3, 4, 5, 6}), copy(queue.popChunk()));
}

// Pieces of any size, popped in any way, give the windows of one continuous stream.
TEST(StreamingChunkQueueTest, LongStreamsInRandomPiecesGiveTheWindowsOfOneStream) {
  // A fixed seed makes the piece sizes, and so any failure, repeat from run to run.
  std::mt19937 engine(3);
  std::uniform_int_distribution<int> pieceSize(0, 40);
  for (const auto& [chunk, left, right, stride] :
       std::vector<std::tuple<int, int, int, int>>{{3, 2, 1, 2}, {10, 7, -2, 1}, {1, 0, 0, 5}}) {
    StreamingChunkQueue queue(chunk, left, right, stride);
    // The reference stream begins with the same left zeros, so chunk k's window starts at k ×
    // chunkFloats in it.
    std::vector<float> stream(queue.leftContextFloats(), 0.0f);
    std::size_t appended = 0;
    std::size_t chunksSeen = 0;
    for (int round = 0; round < 300; ++round) {
      const auto piece = counting(appended, static_cast<std::size_t>(pieceSize(engine)));
      appended += piece.size();
      stream.insert(stream.end(), piece.begin(), piece.end());
      queue.append(piece);
      const std::size_t available = queue.availableChunks();
      // Odd rounds take every complete chunk and even rounds at most one. Piece sizes of 0 also
      // test popping with nothing new appended.
      const auto popped = round % 2 ? copy(queue.popAllChunks()) : copy(queue.popChunk());
      const std::size_t chunks = round % 2 ? available : std::min<std::size_t>(available, 1);
      const std::size_t start = chunksSeen * queue.chunkFloats();
      const std::vector<float> expected(
          stream.begin() + static_cast<std::ptrdiff_t>(start),
          stream.begin() +
              static_cast<std::ptrdiff_t>(
                  start + (chunks ? chunks * queue.chunkFloats() + queue.contextFloats() : 0)));
      ASSERT_EQ(expected, popped) << "round " << round;
      chunksSeen += chunks;
    }
    // Checks that enough windows were compared for the test to mean something.
    EXPECT_GT(chunksSeen, 100u);
  }
}

TEST(StreamingChunkQueueTest, RefusesUnusableSizes) {
  // Each call breaks one rule: chunk 0, stride 0, left context -1, and context sum 1 - 2 = -1.
  EXPECT_THROW(StreamingChunkQueue(0, 1, 1, 1), std::invalid_argument);
  EXPECT_THROW(StreamingChunkQueue(2, 1, 1, 0), std::invalid_argument);
  EXPECT_THROW(StreamingChunkQueue(2, -1, 2, 1), std::invalid_argument);
  EXPECT_THROW(StreamingChunkQueue(2, 1, -2, 1), std::invalid_argument);
}

}  // namespace
}  // namespace voxtrel
