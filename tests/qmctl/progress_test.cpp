// progress_test.cpp -- the progress line's text and timing, on a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "progress.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A progress line written to memory, with a clock the test moves.
class ProgressTest : public ::testing::Test {
 protected:
  // open_memstream allocates the buffer itself and sets buffer_ and size_ only on a flush or
  // close.
  void SetUp() override { out_ = open_memstream(&buffer_, &size_); }
  void TearDown() override {
    // Closing comes first because fclose still updates buffer_; the memory then belongs to the
    // test, which must free it.
    std::fclose(out_);
    std::free(buffer_);
  }
  qmctl::Progress::Clock Clock() {
    // Captures the fixture, not a time, so a later Advance is seen by a Progress that already
    // holds this clock.
    return [this] {
      return now_;
    };
  }
  void Advance(int ms) { now_ += milliseconds(ms); }
  std::string Written() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  std::FILE* out_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  steady_clock::time_point now_{};
};

TEST_F(ProgressTest, ShortWorkShowsNothingAtAll) {
  qmctl::Progress progress("put", 10, out_, Clock());
  Advance(900);
  progress.Update(10);
  progress.Finish(10);
  EXPECT_EQ(Written(), "");
}

TEST_F(ProgressTest, OneLineRewrittenInPlaceWithRateAndTimeLeftAndTheFinalCountOnce) {
  qmctl::Progress progress("put", 300, out_, Clock());
  Advance(1500);
  progress.Update(150);
  // 150 messages in 1.5 s make 100/s; the other 150 need 1.5 s more, shown as 2. The trailing
  // escape clears what a longer earlier line left behind.
  EXPECT_EQ(Written(), "\rput 150/300 messages, 100/s, 2 s left\x1b[K");
  Advance(1500);
  progress.Update(300);  // the last message, still to be committed
  Advance(300);          // the commit: the final rate counts it
  progress.Finish(300);
  std::string text = Written();
  EXPECT_EQ(Count(text, "300/300"), 1) << text;
  // 300 messages over 1.5 + 1.5 + 0.3 s give 90.9, shown as 91/s; without the commit time it would
  // be 100/s.
  EXPECT_NE(text.find("300/300 messages, 91/s"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Count(text, "\n"), 1);
}

TEST_F(ProgressTest, WaitingCountsNeitherForTheRateNorForTheFirstLine) {
  qmctl::Progress progress("got", std::nullopt, out_, Clock());
  Advance(500);
  progress.Update(1);
  progress.Pause();
  Advance(60000);  // a minute waiting for the next message
  progress.Update(2);
  EXPECT_EQ(Written(), "");
  Advance(600);
  progress.Update(3);
  progress.Finish(3);
  // Only 500 + 600 ms count, so 3 messages in 1.1 s give 2.7, shown as 3/s. With the paused minute
  // included, the second Update would already have printed.
  EXPECT_EQ(Written(), "\rgot 3 messages, 3/s\x1b[K\n");
}

TEST_F(ProgressTest, OneMessageIsSingular) {
  qmctl::Progress progress("got", std::nullopt, out_, Clock());
  Advance(2000);
  progress.Update(1);
  progress.Finish(1);
  // One message in 2 s is 0.5/s, which is expected to round up to 1/s.
  EXPECT_EQ(Written(), "\rgot 1 message, 1/s\x1b[K\n");
  EXPECT_EQ(qmctl::MessageCount(1), "1 message");
  EXPECT_EQ(qmctl::MessageCount(0), "0 messages");
}

TEST_F(ProgressTest, NoOutputStreamMeansNoOutput) {
  qmctl::Progress progress("put", 5, nullptr, Clock());
  // Long enough for a line to appear if there were a stream, so the silence comes from the null
  // pointer.
  Advance(5000);
  progress.Update(5);
  progress.Finish(5);
  EXPECT_EQ(Written(), "");
}

}  // namespace
