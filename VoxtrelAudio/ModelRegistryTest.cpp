/*
 * Tests the registry's base-address precedence, the prefix override matching, the exact URL texts
 * it builds, and the `invalidURL` error with its message. The last test checks how
 * `DownloadEnvironment::fromProcess` reads the process environment. That test sets and unsets real
 * variables (HOME, XDG_DATA_HOME, the token variables, REGISTRY_URL) and leaves them changed, so
 * later tests in the same process see those values.
 */
#include "VoxtrelAudio/ModelRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace voxtrel {
namespace {

TEST(ModelRegistryTest, BaseURLPrefersHostSettingThenEnvironment) {
  // `both` sets both environment URLs, so the second expectation proves that `registryURL` wins
  // over `modelRegistryURL`. `second` sets only the latter.
  DownloadEnvironment both;
  both.registryURL = "http://registry.example";
  both.modelRegistryURL = "http://model-registry.example";
  DownloadEnvironment second;
  second.modelRegistryURL = "http://model-registry.example";

  EXPECT_EQ("http://host.example", ModelRegistry::make("http://host.example", both).baseURL);
  EXPECT_EQ("http://registry.example", ModelRegistry::make(std::nullopt, both).baseURL);
  EXPECT_EQ("http://model-registry.example", ModelRegistry::make(std::nullopt, second).baseURL);
  // An environment with nothing set falls back to the default public base address.
  EXPECT_EQ("https://huggingface.co", ModelRegistry::make(std::nullopt, {}).baseURL);
}

TEST(ModelRegistryTest, OverridesMatchLongestKeyAndWholePathSegments) {
  ModelRegistry registry;
  // The keys overlap as prefix and longer path, so these lines show longest-first matching.
  registry.repoOverrides = {{"Org", "Mirror"}, {"Org/ls-eend", "Other/ls"}};
  registry.revisionOverrides = {{"Org", "r1"}, {"Org/ls-eend", "r2"}};

  EXPECT_EQ("Other/ls", registry.mapRepoPath("Org/ls-eend"));
  EXPECT_EQ("Other/ls/optimized/ami", registry.mapRepoPath("Org/ls-eend/optimized/ami"));
  EXPECT_EQ("Mirror/sortformer", registry.mapRepoPath("Org/sortformer"));
  // "Org-x/a" starts with the text "Org" but not with the whole segment "Org/", so it stays
  // unmapped.
  EXPECT_EQ("Org-x/a", registry.mapRepoPath("Org-x/a"));

  EXPECT_EQ("r2", registry.mapRevision("Org/ls-eend/optimized/ami", "main"));
  EXPECT_EQ("r1", registry.mapRevision("Org/sortformer", "main"));
  EXPECT_EQ("main", registry.mapRevision("Elsewhere/x", "main"));
}

TEST(ModelRegistryTest, BuildsResolveAndApiURLs) {
  ModelRegistry registry;
  // A numeric host with a port passes the URL check. The override applies to the repository, while
  // "tree/main" and "sub/x.bin" pass through verbatim.
  registry.baseURL = "http://127.0.0.1:8080";
  registry.repoOverrides = {{"Org/a", "Mirror/a"}};
  EXPECT_EQ("http://127.0.0.1:8080/Mirror/a/resolve/abc123/sub/x.bin",
            registry.resolveModel("Org/a", "sub/x.bin", "abc123"));
  EXPECT_EQ("http://127.0.0.1:8080/api/models/Mirror/a/tree/main",
            registry.apiModels("Org/a", "tree/main"));
}

TEST(ModelRegistryTest, TextThatIsNoURLThrowsInvalidURL) {
  ModelRegistry registry;
  // Text without a scheme fails libcurl's parse. The error message shows that the full URL is
  // joined before it is checked.
  registry.baseURL = "not a url";
  try {
    registry.apiModels("Org/a", "tree/main");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistryError& error) {
    EXPECT_EQ(ModelRegistryErrorCase::invalidURL, error.code());
    EXPECT_EQ("Invalid URL construction: not a url/api/models/Org/a/tree/main",
              std::string(error.what()));
  }
}

TEST(ModelRegistryTest, EnvironmentIsReadOnceWithTokenPrecedenceAndXdgDefault) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::unsetenv("HF_TOKEN");
  ::setenv("HUGGING_FACE_HUB_TOKEN", "second", 1);
  ::setenv("HUGGINGFACEHUB_API_TOKEN", "third", 1);
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  auto environment = DownloadEnvironment::fromProcess();
  EXPECT_EQ("second", environment.huggingFaceToken);
  EXPECT_EQ("http://127.0.0.1:9", environment.registryURL);
  EXPECT_EQ("/home/tester/.local/share/VoxtrelAudio/Models",
            environment.defaultModelsDirectory().string());
  EXPECT_EQ("/home/tester/.cache/voxtrelaudio", environment.secondaryCacheDirectory().string());

  ::setenv("HF_TOKEN", "first", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // The process is read again after the changes. HF_TOKEN now outranks the others, and an absolute
  // XDG_DATA_HOME is used directly.
  environment = DownloadEnvironment::fromProcess();
  EXPECT_EQ("first", environment.huggingFaceToken);
  EXPECT_EQ("/data/VoxtrelAudio/Models", environment.defaultModelsDirectory().string());

  // Without either folder the cache would land below the file system's root.
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With both HOME and XDG_DATA_HOME unset, both directory queries throw `CacheLocationError`.
  environment = DownloadEnvironment::fromProcess();
  EXPECT_THROW(environment.defaultModelsDirectory(), CacheLocationError);
  EXPECT_THROW(environment.secondaryCacheDirectory(), CacheLocationError);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // XDG_DATA_HOME alone is enough for the models directory.
  EXPECT_EQ("/data/VoxtrelAudio/Models",
            DownloadEnvironment::fromProcess().defaultModelsDirectory().string());
}

}  // namespace
}  // namespace voxtrel
