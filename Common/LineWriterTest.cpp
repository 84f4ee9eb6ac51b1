#include "Common/LineWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace mervane {
namespace {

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

}  // namespace
}  // namespace mervane
