// The local-model-hub command: starts, prints its address, serves listings and files with the
// faults asked for on its command line, and stops on SIGTERM.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "Common/Testing/ChildProcess.h"
#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"

namespace {

using mervane::testing::ChildProcess;
using mervane::testing::ScratchFolder;

// The hub runs as a child process serving the scratch folder. The fault "503:b.bin:1" and a
// Retry-After of 7 should answer the first request whose path contains b.bin with 503, and later
// ones normally.
TEST(LocalHubProcessTest, ServesAFolderWithCommandLineFaultsUntilTerminated) {
  ScratchFolder scratch;
  scratch.write("Org/repo/a.bin", "alpha");
  scratch.write("Org/repo/sub/b.bin", "bravo");
  ChildProcess hub({LOCAL_MODEL_HUB_PATH, "--root", scratch.path().string(), "--port-file",
                    (scratch.path() / "port").string(), "--fault", "503:b.bin:1", "--retry-after",
                    "7"});
  // Blocks until the hub prints its address, which it does once it is listening.
  const auto address = hub.readLine();
  ASSERT_TRUE(address.has_value());
  ASSERT_TRUE(address->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(address->substr(17) + "\n", mervane::testing::readBytes(scratch.path() / "port"));

  voxtrel::HttpSession session({});
  const auto listing = session.fetch({*address + "/api/models/Org/repo/tree/main", {}, false, 10});
  EXPECT_EQ(200, listing.head.status);
  // The listing shows only the top level of the repository: sub appears as a directory of size 0,
  // without b.bin inside it.
  EXPECT_EQ(
      R"([{"path":"a.bin","size":5,"type":"file"},{"path":"sub","size":0,"type":"directory"}])",
      listing.body);
  const auto busy = session.fetch({*address + "/Org/repo/resolve/main/sub/b.bin", {}, false, 10});
  EXPECT_EQ(503, busy.head.status);
  EXPECT_EQ("7", busy.head.header("retry-after"));
  // The retry after the single 503 is served, and "Range: bytes=2-" returns "bravo" from byte 2 as
  // "avo" with status 206.
  const auto file = session.fetch(
      {*address + "/Org/repo/resolve/main/sub/b.bin", {"Range: bytes=2-"}, false, 10});
  EXPECT_EQ(206, file.head.status);
  EXPECT_EQ("avo", file.body);

  // Malformed requests are refused and the hub keeps serving.
  EXPECT_EQ(400,
            session.fetch({*address + "/api/models/Org/repo/tree/main?cursor=x", {}, false, 10})
                .head.status);
  EXPECT_EQ(
      400,
      session.fetch({*address + "/Org/repo/resolve/main/a.bin", {"Range: bytes=x-"}, false, 10})
          .head.status);
  EXPECT_EQ("alpha",
            session.fetch({*address + "/Org/repo/resolve/main/a.bin", {}, false, 10}).body);

  // SIGTERM ends the hub's wait for a signal, and it exits with status 0.
  hub.kill(SIGTERM);
  EXPECT_EQ(0, hub.finish().exitCode);
}

// One request sent as written (HTTP clients remove dot segments themselves); the whole answer.
std::string rawAnswer(const std::string& address, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(17))));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: hub\r\n\r\n";
  std::string answer;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test. If connecting or sending
  // fails, the empty answer fails the callers' checks.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the hub closes the connection or recv fails, so the answer holds the head and
    // body of the whole response.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The hub's root is scratch/hub, and secret.txt sits one level above it. Every target that climbs
// with ".." must get a 404 that never contains the file's text.
TEST(LocalHubProcessTest, ServesNothingAboveItsFolder) {
  ScratchFolder scratch;
  scratch.write("secret.txt", "private");
  scratch.write("hub/Org/repo/a.bin", "alpha");
  ChildProcess hub({LOCAL_MODEL_HUB_PATH, "--root", (scratch.path() / "hub").string()});
  const auto address = hub.readLine();
  ASSERT_TRUE(address.has_value());

  // A plain path through the same raw client still reaches a.bin, so the 404s below come from the
  // ".." segments and not from the client.
  EXPECT_NE(std::string::npos, rawAnswer(*address, "/Org/repo/resolve/main/a.bin").find("alpha"));
  for (const char* target : {"/../resolve/main/secret.txt", "/Org/../../resolve/main/secret.txt",
                             "/api/models/../tree/main"}) {
    const auto answer = rawAnswer(*address, target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << target << ": " << answer;
    EXPECT_EQ(std::string::npos, answer.find("private")) << target;
  }
  hub.kill(SIGTERM);
  hub.finish();
}

// Each bad command line must exit with status 2 and print "local-model-hub: " followed by its
// problem on standard error.
TEST(LocalHubProcessTest, RefusesABadCommandLine) {
  for (const auto& [arguments, problem] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--root", "/tmp", "--fault", "teapot"}, "unknown fault teapot"},
           {{"--port", "80"}, "--root is required"},
           {{"--root"}, "missing value for --root"},
           {{"--root", "/tmp", "--page-size", "many"}, "bad number"}}) {
    std::vector<std::string> argv = {LOCAL_MODEL_HUB_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = mervane::testing::runProcess(argv);
    EXPECT_EQ(2, result.exitCode) << problem;
    EXPECT_NE(std::string::npos, result.err.find("local-model-hub: " + problem)) << result.err;
  }
}

}  // namespace
