/*
 * Tests LineWriter against pipes and /dev/full. Concurrent writers must deliver every line intact.
 * A closed descriptor or a full device must make writeLine return false, and the first errno must
 * stay recorded. The printable mode must rewrite bytes that asGiven passes through.
 */
#include "Common/LineWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace mervane {
namespace {

// Reads until end of file or an error, so the write end must be closed for it to return.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(LineWriterTest, LinesFromManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const std::string line(3000, 'x');
  std::string received;
  // The reader runs concurrently so the writers never block on a full pipe; it ends when the write
  // end is closed below.
  std::thread reader([&] { received = drain(fds[0]); });
  {
    LineWriter writer(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          EXPECT_TRUE(writer.writeLine(line));
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // 4 threads times 50 lines of 3000 bytes plus a line feed make 200 * 3001 = 600200 bytes. They
  // are checked in 3001-byte steps, so any interleaving shows up as a mismatched record.
  ASSERT_EQ(200 * (line.size() + 1), received.size());
  for (std::size_t at = 0; at < received.size(); at += line.size() + 1) {
    ASSERT_EQ(line + "\n", received.substr(at, line.size() + 1));
  }
}

TEST(LineWriterTest, ClosedDescriptorReportsFailure) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  ::close(fds[1]);
  LineWriter writer(fds[1]);
  EXPECT_FALSE(writer.writeLine("lost"));
}

TEST(LineWriterTest, TheFirstRefusedWriteIsRemembered) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_LE(0, full);
  LineWriter writer(full);
  EXPECT_EQ(0, writer.firstFailure());
  EXPECT_FALSE(writer.writeLine("lost"));
  EXPECT_EQ(ENOSPC, writer.firstFailure());
  ::close(full);
  // The descriptor is now closed, so this write fails again, yet the first errno, ENOSPC, is still
  // the one reported.
  EXPECT_FALSE(writer.writeLine("lost again"));
  EXPECT_EQ(ENOSPC, writer.firstFailure());
}

TEST(LineWriterTest, APrintableWriterWritesNoRawBytes) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  LineWriter(fds[1], LineWriter::Text::printable).writeLine("bad\xFF\nname");
  LineWriter(fds[1]).writeLine("as\xFFgiven");
  ::close(fds[1]);
  // The printable writer replaced both the 0xFF byte and the embedded line feed with U+FFFD,
  // keeping one line, while the asGiven writer wrote 0xFF raw.
  EXPECT_EQ("bad\xEF\xBF\xBD\xEF\xBF\xBDname\nas\xFFgiven\n", drain(fds[0]));
  ::close(fds[0]);
}

}  // namespace
}  // namespace mervane
