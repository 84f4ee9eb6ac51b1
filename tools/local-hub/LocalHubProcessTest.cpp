// The local-model-hub command: starts, prints its address, serves listings and files with the
// faults asked for on its command line, and stops on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>

#include "Common/Testing/ChildProcess.h"
#include "Common/Testing/ScratchFolder.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"

namespace {

using mervane::testing::ChildProcess;
using mervane::testing::ScratchFolder;

TEST(LocalHubProcessTest, ServesAFolderWithCommandLineFaultsUntilTerminated) {
  ScratchFolder scratch;
  scratch.write("Org/repo/a.bin", "alpha");
  scratch.write("Org/repo/sub/b.bin", "bravo");
  ChildProcess hub({LOCAL_MODEL_HUB_PATH, "--root", scratch.path().string(), "--port-file",
                    (scratch.path() / "port").string(), "--fault", "503:b.bin:1", "--retry-after",
                    "7"});
  const auto address = hub.readLine();
  ASSERT_TRUE(address.has_value());
  ASSERT_TRUE(address->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(address->substr(17) + "\n", mervane::testing::readBytes(scratch.path() / "port"));

  voxtrel::HttpSession session({});
  const auto listing = session.fetch({*address + "/api/models/Org/repo/tree/main", {}, false, 10});
  EXPECT_EQ(200, listing.head.status);
  EXPECT_EQ(
      R"([{"path":"a.bin","size":5,"type":"file"},{"path":"sub","size":0,"type":"directory"}])",
      listing.body);
  const auto busy = session.fetch({*address + "/Org/repo/resolve/main/sub/b.bin", {}, false, 10});
  EXPECT_EQ(503, busy.head.status);
  EXPECT_EQ("7", busy.head.header("retry-after"));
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

  hub.kill(SIGTERM);
  EXPECT_EQ(0, hub.finish().exitCode);
}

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
