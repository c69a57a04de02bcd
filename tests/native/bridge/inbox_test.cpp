/*
 * Tests Inbox on its own, without a bridge. A receive callback is answered at once when frames are
 * buffered, or kept as a waiter and answered by the next append. Frames buffered between receives
 * come back as one length-prefixed batch, decoded with framesOf. After close, receives get what is
 * left and then empty batches. With a byte limit, waitForRoom pauses the appending thread until a
 * receive takes the buffer.
 */
#include "rtc/bridge/inbox.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillo::rtc {
namespace {

using testing::eventually;
using testing::framesOf;
using Bytes = std::vector<std::uint8_t>;

TEST(Inbox, WaitingReceiverGetsTheNextFrame) {
  Inbox inbox;
  std::vector<Bytes> answers;
  // Nothing is buffered yet, so the callback is held as a waiter instead of being answered.
  inbox.receive([&](Bytes b) { answers.push_back(std::move(b)); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(inbox.waiting(), 1u);
  const Bytes frame{1, 2, 3};
  inbox.append(frame);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(framesOf(answers[0]), std::vector<Bytes>{frame});
  EXPECT_EQ(inbox.buffered(), 0u);
  EXPECT_EQ(inbox.waiting(), 0u);
}

TEST(Inbox, FramesArrivingBetweenReceivesComeAsOneBatchInOrder) {
  Inbox inbox;
  inbox.append(Bytes{1});
  inbox.append(Bytes{2, 2});
  inbox.append(Bytes{3, 3, 3});
  Bytes got;
  inbox.receive([&](Bytes b) { got = std::move(b); });
  EXPECT_EQ(framesOf(got), (std::vector<Bytes>{{1}, {2, 2}, {3, 3, 3}}));
}

TEST(Inbox, CloseAnswersWhatIsLeftThenEmptyBatches) {
  Inbox inbox;
  inbox.append(Bytes{9, 9});
  inbox.close();
  std::vector<Bytes> answers;
  for (int i = 0; i < 3; ++i) inbox.receive([&](Bytes b) { answers.push_back(std::move(b)); });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(framesOf(answers[0]), (std::vector<Bytes>{{9, 9}}));
  EXPECT_TRUE(answers[1].empty());
  EXPECT_TRUE(answers[2].empty());
}

TEST(Inbox, CloseWakesEveryWaiterFirstWithTheRest) {
  Inbox inbox;
  std::vector<Bytes> answers;
  inbox.receive([&](Bytes b) { answers.push_back(std::move(b)); });
  inbox.receive([&](Bytes b) { answers.push_back(std::move(b)); });
  // Close answers every waiter, and with nothing buffered each gets an empty batch.
  inbox.close();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].empty());
  EXPECT_TRUE(answers[1].empty());
  EXPECT_TRUE(inbox.closed());
}

TEST(Inbox, ReaderPausesAtTheLimitAndResumesWhenTaken) {
  // The limit counts each frame's 4-byte length. A 30-byte frame costs 34, so the third append
  // reaches 102, which is at least 100, and the reader then pauses in waitForRoom.
  Inbox inbox(100);
  std::atomic<int> appended{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    const Bytes frame(30, 7);
    while (!stop) {
      inbox.waitForRoom();
      if (stop) break;
      inbox.append(frame);
      ++appended;
      if (appended == 10) break;
    }
  });
  // 3 frames (102 bytes with their lengths) reach the limit of 100.
  ASSERT_TRUE(eventually([&] { return inbox.readerPaused(); }));
  EXPECT_EQ(appended.load(), 3);
  EXPECT_EQ(inbox.buffered(), 3u * 34u);
  Bytes got;
  inbox.receive([&](Bytes b) { got = std::move(b); });
  EXPECT_EQ(framesOf(got).size(), 3u);
  // Taking the batch empties the inbox, so the reader appends three more frames, reaching 102
  // again, and pauses.
  ASSERT_TRUE(eventually([&] { return appended.load() == 6 && inbox.readerPaused(); }));
  inbox.close();  // a closed inbox never pauses its reader
  reader.join();
  // After close, waitForRoom no longer blocks, so the reader runs on to its cap of 10.
  EXPECT_EQ(appended.load(), 10);
  EXPECT_FALSE(inbox.readerPaused());
}

}  // namespace
}  // namespace quillo::rtc
