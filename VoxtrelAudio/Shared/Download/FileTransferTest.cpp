// The download layer against a misbehaving hub: rate limits, HTML pages, rejected and cut
// transfers, stalls, repeating listings, hostile paths and the limit on concurrent transfers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "VoxtrelAudio/ModelNames.h"
#include "VoxtrelAudio/Shared/Download/DownloadError.h"
#include "VoxtrelAudio/Shared/Download/HFTreeLister.h"
#include "VoxtrelAudio/Shared/Download/HttpSession.h"
#include "VoxtrelAudio/Shared/Download/ModelCache.h"
#include "VoxtrelAudio/Shared/Download/Testing/HttpWire.h"
#include "VoxtrelAudio/Shared/Download/Testing/HubTestSupport.h"

namespace voxtrel::testing {
namespace {

namespace fs = std::filesystem;
using mervane::testing::readBytes;
using voxtrel::testing::HubFault;
using voxtrel::testing::HubFaultRule;
using voxtrel::testing::LocalHubFixture;

// Written into the revision marker by leavePartial, so the folder carries this revision string.
constexpr const char* kPinned = "df2625ac79a7ac6b65ad868fee6d80f320da4232";
// The weight file of the embedding model, relative to both the diarizer folder and the repository,
// and the path the faults below match.
const std::string kEmbeddingWeights = std::string(kEmbedding) + "/weights/weight.bin";

class FileTransferTest : public HubTest {
 protected:
  // The diarizer folder as left by an earlier run: current marker, a partial embedding weight
  // file of `bytes` bytes and its validator.
  void leavePartial(std::size_t bytes, const std::string& validator) {
    fs::create_directories(diarizerFolder() / kEmbedding / "weights");
    std::ofstream(diarizerFolder() / kRevisionMarkerName) << kPinned;
    const fs::path destination = diarizerFolder() / kEmbeddingWeights;
    // The partial holds the first `bytes` bytes of the hub's own file, so resuming from there
    // rebuilds it exactly; substr clamps a count past the end of the file.
    std::ofstream(partialPath(destination), std::ios::binary)
        << hubBytes(kDiarizerRepo, kEmbeddingWeights).substr(0, bytes);
    // An empty validator leaves an empty file, which FileDownloader reads as having no validator.
    std::ofstream(validatorPath(destination)) << validator;
  }

  std::string cachedWeights() const { return readBytes(diarizerFolder() / kEmbeddingWeights); }

  // Captures stderr while `body` runs and returns it, which keeps log output quiet and lets tests
  // search it.
  template <typename Body>
  std::string quietly(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  }
};

// A fault count of 1 serves the HTML page once, so the refusal is followed by one successful
// retry, two requests in all. Once the fault stays, the load fails with invalidArtifact and no
// partial or destination file is left.
TEST_F(FileTransferTest, HtmlPageWithStatus200IsRefusedRetriedAndNeverCached) {
  fixture.hub().addFault({HubFault::html200, kEmbeddingWeights, 1});
  const auto log = quietly([&] { load(diarizerRequest()); });
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
  EXPECT_EQ(2u, requestsFor(kEmbeddingWeights).size());
  EXPECT_NE(std::string::npos, log.find("server returned Content-Type: text/html"));

  fs::remove_all(diarizerFolder());
  fixture.hub().addFault({HubFault::html200, kEmbeddingWeights, -1});
  quietly([&] {
    try {
      load(diarizerRequest());
      ADD_FAILURE() << "an HTML page was accepted";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::invalidArtifact, error.code());
    }
  });
  EXPECT_FALSE(fs::exists(diarizerFolder() / kEmbeddingWeights));
  EXPECT_TRUE(filesNamed(diarizerFolder(), ".partial").empty());
}

TEST_F(FileTransferTest, RangeRejectedWith416DiscardsThePartialAndRestartsFromZero) {
  // A 1000-byte partial with a validator, so the first request resumes with Range and If-Range.
  leavePartial(1000, "\"an-old-tag\"");
  fixture.hub().addFault({HubFault::rangeRejected416, kEmbeddingWeights, 1});
  quietly([&] { load(diarizerRequest()); });

  const auto requests = requestsFor(kEmbeddingWeights);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("bytes=1000-", requests[0].range);
  EXPECT_EQ("\"an-old-tag\"", requests[0].ifRange);
  EXPECT_EQ(416, requests[0].status);
  // The 416 deleted the partial, so the retry asks for the whole file.
  EXPECT_EQ(std::nullopt, requests[1].range);
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
}

// The cut leaves a partial with a validator. The second request resumes at 3000 and gets 206, and
// after finishing the validator file is gone.
TEST_F(FileTransferTest, CutConnectionResumesFromThePartialFile) {
  fixture.hub().addFault({HubFault::cutShort, kEmbeddingWeights, 1});
  quietly([&] { load(diarizerRequest()); });

  const auto requests = requestsFor(kEmbeddingWeights);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(std::nullopt, requests[0].range);
  EXPECT_EQ("bytes=3000-", requests[1].range);
  EXPECT_TRUE(requests[1].ifRange.has_value());
  EXPECT_EQ(206, requests[1].status);
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
  EXPECT_FALSE(fs::exists(validatorPath(diarizerFolder() / kEmbeddingWeights)));
}

// An empty validator makes the first load start over with no Range. A 6000-byte partial is treated
// as complete: it is finished from disk and the request count stays the same.
TEST_F(FileTransferTest, PartialWithoutValidatorStartsOverAndFullPartialIsKept) {
  leavePartial(1000, "");
  quietly([&] { load(diarizerRequest()); });
  EXPECT_EQ(std::nullopt, requestsFor(kEmbeddingWeights).at(0).range);
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());

  fs::remove_all(diarizerFolder());
  leavePartial(6000, "\"tag\"");
  const auto before = requestsFor(kEmbeddingWeights).size();
  quietly([&] { load(diarizerRequest()); });
  EXPECT_EQ(before, requestsFor(kEmbeddingWeights).size());
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
}

// A 20-second stall against a 0.2-second window with a 1024-byte minimum trips the watchdog on the
// first request, and the retry completes. Both messages show the window cut to whole seconds, so
// "0s".
TEST_F(FileTransferTest, StallIsCancelledByTheWatchdogAndRetried) {
  HubFaultRule stall{HubFault::stall, kEmbeddingWeights, 1};
  stall.stallSeconds = 20;
  fixture.hub().addFault(stall);
  auto request = diarizerRequest();
  request.config.stallWindow = 0.2;
  request.config.minStallBytes = 1024;

  const auto log = quietly([&] { load(request); });

  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
  EXPECT_EQ(2u, requestsFor(kEmbeddingWeights).size());
  EXPECT_NE(std::string::npos,
            log.find("Download of " + kEmbeddingWeights + " stalled (<1024 bytes in 0s)"));
  EXPECT_NE(std::string::npos, log.find("stalled (no meaningful progress for 0s)"));
}

// Three faults, one request each, and the waits before the retries that follow: the hint of 3 is
// used as given, 600 is held to 30, and the negative hint becomes a wait of 4.
TEST_F(FileTransferTest, RateLimitsWaitForTheServerHintUpToThirtySeconds) {
  fixture.hub().addFault({HubFault::rateLimited429, kEmbeddingWeights, 1, "3"});
  fixture.hub().addFault({HubFault::unavailable503, kEmbeddingWeights, 1, "600"});
  fixture.hub().addFault({HubFault::unavailable503, kEmbeddingWeights, 1, "-5"});
  quietly([&] { load(diarizerRequest()); });
  EXPECT_EQ((std::vector<double>{3.0, 30.0, 4.0}), waits);
  EXPECT_EQ(hubBytes(kDiarizerRepo, kEmbeddingWeights), cachedWeights());
}

// A fault of the hub's listings and the error it gives.
struct ListingFault {
  HubFault fault;
  DownloadErrorCase expected;
  std::string description;
};

// Each row's fault hits one listing request. The load must fail with that case, and the message
// must start with the row's text.
TEST_F(FileTransferTest, ListingFailuresAreReportedWithTheirCase) {
  const std::vector<ListingFault> rows = {
      {HubFault::rateLimited429, DownloadErrorCase::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
      {HubFault::html200, DownloadErrorCase::htmlErrorResponse,
       "HuggingFace returned HTML instead of JSON for " + std::string(kDiarizerRepo) +
           " (rate limit or server issue): <!DOCTYPE html>"},
  };
  for (const auto& row : rows) {
    fixture.hub().addFault({row.fault, "/api/models/", 1});
    try {
      load(diarizerRequest());
      ADD_FAILURE() << row.description;
    } catch (const DownloadError& error) {
      EXPECT_EQ(row.expected, error.code());
      EXPECT_TRUE(std::string(error.what()).starts_with(row.description)) << error.what();
    }
  }
  // A failed listing starts no file transfer.
  EXPECT_TRUE(requestsFor("/resolve/").empty());
}

// A hub that never stops talking, or stops answering, is cut off at a bound of the listing and
// named in the error.
TEST_F(FileTransferTest, ListingsAreBoundedInSizePagesDepthAndStalls) {
  // Each bound of the listing shows up in its message: 16 MiB per page, 500 pages, 16 levels of
  // folders, and a stall.
  const std::vector<ListingFault> rows = {
      {HubFault::endlessBody, DownloadErrorCase::downloadFailed,
       "a page of the hub's listing is larger than 16 MiB"},
      {HubFault::endlessPages, DownloadErrorCase::downloadFailed,
       "the hub's listing runs past 500 pages"},
      {HubFault::endlessFolders, DownloadErrorCase::downloadFailed,
       "the hub's listing nests folders more than 16 deep"},
      {HubFault::stall, DownloadErrorCase::stalled, "stalled (no meaningful progress for 0s)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    // A short stall window only where a stall is the fault: an endless body read under a
    // sanitizer can pause longer than that without stalling.
    DownloadConfig config;
    config.stallWindow = row.fault == HubFault::stall ? 0.3 : 10.0;
    // A count of -1 keeps the fault for the whole run, so no retry can get past it.
    HubFaultRule rule{row.fault, "/api/models/", -1};
    rule.stallSeconds = 20;
    // A fresh hub for each row, so faults and request counts from one row do not reach the next.
    LocalHubFixture faulty;
    faulty.addFile(kSortformerRepo, "a.json", "{}");
    faulty.hub().addFault(rule);
    auto env = environment(faulty.hub());
    // The empty callback takes the place of the waits between retries.
    ModelHub hub({ModelRegistry::make(std::nullopt, env), env, RetryPolicy{4, 1.0}, [](double) {}});
    quietly([&] {
      try {
        hub.download(Repo::sortformer, "", modelsRoot() / "sortformer", config, {}, {});
        ADD_FAILURE() << "the listing ended";
      } catch (const DownloadError& error) {
        EXPECT_EQ(row.expected, error.code());
        EXPECT_NE(std::string::npos, std::string(error.what()).find(row.description))
            << error.what();
      }
    });
    // The page bound stops the listing at no more than 500 pages plus one request.
    EXPECT_LE(faulty.hub().requests().size(), 501u);
  }
}

// Every request for the weights gets a body that never ends. The progress handler records the
// largest weight file seen on disk, and the error names the listed size.
TEST_F(FileTransferTest, ABodyLongerThanListedIsStoppedAndDeleted) {
  fixture.hub().addFault({HubFault::endlessBody, kEmbeddingWeights, -1});
  const auto listed = hubBytes(kDiarizerRepo, kEmbeddingWeights).size();
  std::int64_t most = 0;
  auto request = diarizerRequest();
  request.progressHandler = [&](const DownloadProgress&) {
    if (!fs::exists(diarizerFolder())) {
      return;
    }
    for (const auto& file : filesNamed(diarizerFolder(), "weight.bin")) {
      std::error_code error;
      most = std::max(most, static_cast<std::int64_t>(fs::file_size(file, error)));
    }
  };
  quietly([&] {
    try {
      load(request);
      ADD_FAILURE() << "an endless body was taken";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::invalidArtifact, error.code());
      EXPECT_NE(std::string::npos,
                std::string(error.what())
                    .find("body longer than the " + std::to_string(listed) + " bytes listed"))
          << error.what();
    }
  });
  // The partial never grew past the bound, because the size check runs before each write.
  EXPECT_LE(most, static_cast<std::int64_t>(std::max<std::size_t>(listed, 6000)));
  EXPECT_FALSE(fs::exists(diarizerFolder() / kEmbeddingWeights));
  EXPECT_TRUE(filesNamed(diarizerFolder(), ".partial").empty());
}

// The deadline is 0.8 s with nothing added per byte, and the message states it as "1 s". The run
// gives up before the four attempts it would make without a deadline.
TEST_F(FileTransferTest, AStalledFileGivesUpAtTheModelsDeadline) {
  HubFaultRule stall{HubFault::stall, kEmbeddingWeights, -1};
  stall.stallSeconds = 20;
  fixture.hub().addFault(stall);
  auto request = diarizerRequest();
  request.config.stallWindow = 0.5;
  request.config.deadline = 0.8;
  request.config.deadlineBytesPerSecond = 0;

  quietly([&] {
    try {
      modelHub().loadModelsWithRecovery<FakeModel>(request, recordingLoader());
      ADD_FAILURE() << "a stalled file was taken";
    } catch (const DownloadError& error) {
      EXPECT_TRUE(isLimitExceeded(error));
      EXPECT_EQ("Failed to download " + kEmbeddingWeights +
                    ": not finished within 1 s, the time allowed for this model; what arrived is "
                    "kept for the next run",
                std::string(error.what()));
    }
  });
  // Four attempts without the deadline; and the cache is kept for the next run to resume.
  EXPECT_LT(requestsFor(kEmbeddingWeights).size(), 4u);
  // The segmentation model, which finished before the stall, is still in the cache.
  EXPECT_TRUE(fs::exists(diarizerFolder() / kSegmentation / "coremldata.bin"));
}

// Answers every request on 127.0.0.1 with one listing page, until destroyed.
class OnePageServer {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname reads it back into port_.
  explicit OnePageServer(std::string body) : body_(std::move(body)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] {
      // Each accepted client that sends a readable request gets status 200 with the body, then is
      // closed. The loop ends when accept fails after shutdown.
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(client)) {
        if (voxtrel::testing::readRequest(client)) {
          voxtrel::testing::sendAll(client,
                                    voxtrel::testing::answerHead(200, {}, body_.size()) + body_);
        }
      }
    });
  }
  // shutdown makes the blocked accept return, so the join can finish before the socket is closed.
  ~OnePageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  // Created by the member initializer before the constructor body binds it.
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(FileTransferTest, ListingThatIsNoListOfEntriesIsAnInvalidResponse) {
  // An object instead of a list, a list of a number, a numeric path and a numeric type each fail
  // with invalidResponse.
  for (const char* body : {R"({"path":"a.json"})", R"([3])", R"([{"type":"file","path":7}])",
                           R"([{"type":5,"path":"a.json"}])"}) {
    SCOPED_TRACE(body);
    OnePageServer server(body);
    auto env = environment(fixture.hub());
    // Points the registry at this server, so the lister's first page comes from it.
    env.registryURL = server.baseURL();
    const auto registry = ModelRegistry::make(std::nullopt, env);
    HttpSession session(env);
    const Deadline deadline(0);
    const HFTreeLister lister(session, registry, DownloadConfig{}, deadline);
    try {
      lister.listTree(kSortformerRepo, "main", std::nullopt, RepoIncludeRule{});
      ADD_FAILURE() << "a malformed listing was accepted";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::invalidResponse, error.code());
    }
  }
}

// Five files in pages of two, with a cursor that repeats, so the lister stops after two pages and
// four entries. Each file is "{}", so each size is 2.
TEST_F(FileTransferTest, RepeatingPageCursorEndsTheListing) {
  for (const char* name : {"a.json", "b.json", "c.json", "d.json", "e.json"}) {
    fixture.addFile(kSortformerRepo, name, "{}");
  }
  fixture.hub().setPageSize(2);
  fixture.hub().addFault({HubFault::repeatingCursor, "/api/models/", -1});
  const auto env = environment(fixture.hub());
  const auto registry = ModelRegistry::make(std::nullopt, env);
  HttpSession session(env);
  const Deadline deadline(0);
  const HFTreeLister lister(session, registry, DownloadConfig{}, deadline);

  std::vector<RemoteFile> files;
  const std::string log = quietly(
      [&] { files = lister.listTree(kSortformerRepo, "main", std::nullopt, RepoIncludeRule{}); });

  EXPECT_EQ((std::vector<RemoteFile>{{"a.json", 2}, {"b.json", 2}, {"c.json", 2}, {"d.json", 2}}),
            files);
  EXPECT_EQ(2u, requestsFor("/api/models/").size());
  EXPECT_NE(std::string::npos, log.find("Pagination cursor for repo root repeats "));
  EXPECT_NE(std::string::npos, log.find("; stopping after 2 page(s)."));
}

// The cut-short listing must fail the download as incomplete instead of reporting success. With
// pages of one entry, the diarizer load fails the same way.
TEST_F(FileTransferTest, ADownloadWhoseListingRepeatsACursorNeverReportsSuccess) {
  for (const char* name : {"a.json", "b.json", "c.json", "d.json", "e.json"}) {
    fixture.addFile(kSortformerRepo, name, "{}");
  }
  fixture.hub().setPageSize(2);
  fixture.hub().addFault({HubFault::repeatingCursor, "/api/models/", -1});
  const fs::path folder = modelsRoot() / "sortformer";
  quietly([&] {
    try {
      modelHub().download(Repo::sortformer, "", folder, {}, {}, {});
      ADD_FAILURE() << "a download from a cut-short listing reported success";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::downloadFailed, error.code());
      EXPECT_NE(std::string::npos, std::string(error.what()).find("incomplete")) << error.what();
    }
  });
  // The whole-repository download of the models, over pages of one entry.
  fixture.hub().setPageSize(1);
  quietly([&] { EXPECT_THROW(load(diarizerRequest()), DownloadError); });
}

// Each name has a character that must be escaped in a URL: '#', '?', a space, '%', and '+&=;'.
// Each file must be fetched once, with its own bytes.
TEST_F(FileTransferTest, ListedNamesNeedingEscapesFetchExactlyThatFile) {
  const std::vector<std::string> names = {"h#frag.txt",   "q?x=1.txt",
                                          "sp ace.txt",   "pct%41.txt",
                                          "plus+&=;.txt", "dir with space/inner#1.txt"};
  for (const auto& name : names) {
    fixture.addFile(kSortformerRepo, name, "bytes of " + name);
  }
  const fs::path folder = modelsRoot() / "sortformer";
  quietly([&] { modelHub().download(Repo::sortformer, "", folder, {}, {}, {}); });
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ("bytes of " + name, readBytes(folder / name));
  }
  EXPECT_EQ(names.size(), requestsFor("/resolve/").size());
}

// "c" is listed as a file while "c/d.txt" makes it a folder. The conflict fails the download
// before any file request, and no partial is left.
TEST_F(FileTransferTest, AFileListedAlsoAsAFolderFailsCleanlyBeforeAnyTransfer) {
  fixture.addFile(kSortformerRepo, "c/d.txt", "inside");
  fixture.addFile(kSortformerRepo, "e.txt", "other");
  fixture.hub().setExtraListingPaths({"c"});
  const fs::path folder = modelsRoot() / "sortformer";
  quietly([&] {
    try {
      modelHub().download(Repo::sortformer, "", folder, {}, {}, {});
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::downloadFailed, error.code());
      EXPECT_EQ("Failed to download c: listed both as a file and as a folder",
                std::string(error.what()));
    }
  });
  EXPECT_TRUE(requestsFor("/resolve/").empty());
  EXPECT_TRUE(!fs::exists(folder) || filesNamed(folder, ".partial").empty());
}

// Checks the local hub itself. Links that lead out of the repository folder give 404 and stay out
// of the listing, while a link to a file inside is served.
TEST_F(FileTransferTest, TheLocalHubServesNothingThroughLinksLeavingItsFolder) {
  const fs::path outside = fixture.scratch() / "private";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  const fs::path repository = fixture.repositoryFolder(kSortformerRepo);
  fixture.addFile(kSortformerRepo, "inside.txt", "public");
  fs::create_symlink(outside / "secret.txt", repository / "secret.txt");
  fs::create_symlink(outside, repository / "private");
  fs::create_symlink(repository / "inside.txt", repository / "alias.txt");

  HttpSession session(environment(fixture.hub()));
  const std::string base = fixture.hub().baseURL() + "/" + kSortformerRepo;
  const auto fetch = [&](const std::string& target) {
    return session.fetch({base + target, {}, false, 10});
  };
  EXPECT_EQ(404, fetch("/resolve/main/secret.txt").head.status);
  EXPECT_EQ(404, fetch("/resolve/main/private/secret.txt").head.status);
  EXPECT_EQ("public", fetch("/resolve/main/alias.txt").body);
  const auto tree = session.fetch(
      {fixture.hub().baseURL() + "/api/models/" + std::string(kSortformerRepo) + "/tree/main",
       {},
       false,
       10});
  EXPECT_EQ(std::string::npos, tree.body.find("secret")) << tree.body;
  EXPECT_EQ(std::string::npos, tree.body.find("private")) << tree.body;
  EXPECT_NE(std::string::npos, tree.body.find("alias.txt")) << tree.body;
  EXPECT_EQ(404, session
                     .fetch({fixture.hub().baseURL() + "/api/models/" +
                                 std::string(kSortformerRepo) + "/tree/main/private",
                             {},
                             false,
                             10})
                     .head.status);
}

TEST_F(FileTransferTest, ListingPagesOnAnotherHostGetNoToken) {
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    fixture.addFile(kSortformerRepo, name, "{}");
  }
  fixture.hub().setPageSize(1);
  token = "hf_secret_value";
  // The hub names its next pages by 127.0.0.1, another host than the one asked.
  auto env = environment(fixture.hub());
  env.registryURL = "http://localhost:" + std::to_string(fixture.hub().port());
  const auto registry = ModelRegistry::make(std::nullopt, env);
  HttpSession session(env);
  const Deadline deadline(0);
  const HFTreeLister lister(session, registry, DownloadConfig{}, deadline);

  EXPECT_EQ(3u, lister.listTree(kSortformerRepo, "main", std::nullopt, RepoIncludeRule{}).size());
  const auto pages = requestsFor("/api/models/");
  ASSERT_EQ(3u, pages.size());
  EXPECT_TRUE(pages[0].authorized);
  EXPECT_FALSE(pages[1].authorized);
  EXPECT_FALSE(pages[2].authorized);
}

// The listing gives sizes that do not match the files, so validation refuses the bytes with a size
// mismatch.
TEST_F(FileTransferTest, WrongListedSizeIsRefusedAsInvalidArtifact) {
  fixture.hub().addFault({HubFault::wrongSize, "/api/models/", -1});
  quietly([&] {
    try {
      load(diarizerRequest());
      ADD_FAILURE() << "a mis-sized file was accepted";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::invalidArtifact, error.code());
      EXPECT_NE(std::string::npos, std::string(error.what()).find("size mismatch (expected "));
    }
  });
}

// Escaping paths in the listing are skipped without a request, and the load still returns two
// results. Under the segmentation model, such a path fails the load with an error naming it. In
// both cases nothing lands outside the folder.
TEST_F(FileTransferTest, HostileListingPathsAreRefusedAndNothingLandsOutside) {
  fixture.hub().setExtraListingPaths({"../../escape.json", "/tmp/escape.json"});
  quietly([&] { EXPECT_EQ(2u, load(diarizerRequest()).size()); });
  EXPECT_TRUE(filesNamed(fixture.scratch().parent_path(), "escape").empty());
  EXPECT_FALSE(fs::exists("/tmp/escape.json"));
  EXPECT_TRUE(requestsFor("escape").empty());

  fs::remove_all(diarizerFolder());
  fixture.hub().setExtraListingPaths({std::string(kSegmentation) + "/../../../escape.bin"});
  quietly([&] {
    try {
      load(diarizerRequest());
      ADD_FAILURE() << "a hostile path of a required model was accepted";
    } catch (const DownloadError& error) {
      EXPECT_EQ(DownloadErrorCase::downloadFailed, error.code());
      EXPECT_NE(std::string::npos, std::string(error.what()).find("escape.bin"));
    }
  });
  EXPECT_TRUE(filesNamed(fixture.scratch().parent_path(), "escape").empty());
  EXPECT_TRUE(requestsFor("escape").empty());
}

// Each bundle is 20000 bytes, and the hub delays every file by 0.08 s, so transfers stay open long
// enough to overlap. Limits of 1 and 3 cap how many the hub sees at once.
TEST_F(FileTransferTest, AtMostMaxConcurrentFilesTransfersRunAtOnce) {
  for (const auto& bundle : ModelNames::Sortformer::fp16Bundles()) {
    fixture.addCompiledModel(kSortformerRepo, bundle, 20000);
  }
  fixture.hub().setFileDelay(0.08);
  for (int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    std::vector<double> fractions;
    double downloaded = 0.0;
    ModelRequest request;
    request.repo = Repo::sortformer;
    // A separate folder per limit, so the second run downloads again.
    request.directory = modelsRoot() / std::to_string(limit);
    request.config.maxConcurrentFiles = limit;
    request.progressHandler = [&](const DownloadProgress& p) {
      fractions.push_back(p.fractionCompleted);
      if (p.phase.kind == DownloadPhase::Kind::downloading) {
        downloaded = p.fractionCompleted;
      }
    };
    load(request);
    EXPECT_LE(fixture.hub().maxConcurrentFiles(), limit);
    if (limit > 1) {
      EXPECT_GT(fixture.hub().maxConcurrentFiles(), 1) << "transfers did not overlap";
    }
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // The last report of the downloading phase is 0.5, so downloading fills the first half of the
    // progress range.
    EXPECT_EQ(0.5, downloaded);
    EXPECT_EQ(1.0, fractions.back());
  }
}

}  // namespace
}  // namespace voxtrel::testing
