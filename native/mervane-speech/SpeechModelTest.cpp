/*
 * Checks locale parsing, folder scanning, locale matching, authorization and environment-driven
 * settings against real temporary directories. ModelRoot makes a unique directory with mkdtemp and
 * removes it on destruction. Its add() builds a locale folder and can leave out any of the three
 * model parts, so incomplete folders can be tested. The settings test sets and unsets real process
 * environment variables, so it changes global state while it runs.
 */
#include "SpeechModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace mervane::speech;

// A model root with folders made by the test; `complete` ones hold every file a model needs.
class ModelRoot {
 public:
  ModelRoot() {
    std::string pattern = (fs::temp_directory_path() / "speech-models-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer. A non-const
    // string's data() provides one.
    root_ = ::mkdtemp(pattern.data());
  }
  ~ModelRoot() { fs::remove_all(root_); }

  // With the defaults the folder is complete. add("de-de", false) leaves out only the acoustic
  // folder.
  void add(const std::string& locale, bool acoustic = true, bool languageModel = true,
           bool dictionary = true) {
    const fs::path folder = root_ / locale;
    fs::create_directories(folder);
    if (acoustic) {
      fs::create_directories(folder / locale);
    }
    if (languageModel) {
      // The temporary stream creates an empty file and closes it at the end of the statement. Only
      // the file's existence matters to the scan.
      std::ofstream(folder / (locale + ".lm.bin"));
    }
    if (dictionary) {
      // The name differs from the locale, so a match shows that any *.dict file is accepted.
      std::ofstream(folder / ("cmudict-" + locale + ".dict"));
    }
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

std::vector<std::string> localesOf(const std::vector<SpeechModel>& models) {
  std::vector<std::string> locales;
  for (const auto& model : models) {
    locales.push_back(model.localeId);
  }
  return locales;
}

TEST(SpeechModelTest, PosixLocaleNamesGiveLanguageAndRegion) {
  EXPECT_EQ("en_US", localeFromPosixName("en_US.UTF-8"));
  EXPECT_EQ("de_AT", localeFromPosixName("de_AT@euro"));
  EXPECT_EQ("fr", localeFromPosixName("fr"));
  // "C.UTF-8" and ".UTF-8" are cut to "C" and "" before the check.
  for (const char* none : {"", "C", "C.UTF-8", "POSIX", ".UTF-8"}) {
    EXPECT_EQ(std::nullopt, localeFromPosixName(none)) << none;
  }
}

TEST(SpeechModelTest, OnlyCompleteModelFoldersAreInstalled) {
  ModelRoot root;
  root.add("fr-fr");
  root.add("en-us");
  root.add("de-de", false);
  root.add("es-es", true, false);
  root.add("it-it", true, true, false);
  // A plain file at the root is not a directory and is skipped.
  std::ofstream(root.path() / "README");
  const auto models = installedModels(root.path());
  // fr-fr was added first but sorts after en-us, and the three incomplete folders are absent.
  EXPECT_EQ((std::vector<std::string>{"en-us", "fr-fr"}), localesOf(models));
  const SpeechModel& english = models.front();
  EXPECT_EQ(root.path() / "en-us" / "en-us", english.acousticModel);
  EXPECT_EQ(root.path() / "en-us" / "en-us.lm.bin", english.languageModel);
  EXPECT_EQ(root.path() / "en-us" / "cmudict-en-us.dict", english.dictionary);
  // A missing root gives an empty list rather than an exception.
  EXPECT_TRUE(installedModels(root.path() / "missing").empty());
}

TEST(SpeechModelTest, ALocaleUsesItsOwnModelElseOneOfItsLanguage) {
  ModelRoot root;
  root.add("en-us");
  root.add("fr-ca");
  root.add("fr-fr");
  const auto models = installedModels(root.path());
  struct Case {
    std::string_view locale;
    std::optional<std::string> model;
  };
  // "en_GB" and "en" fall back to en-us. "fr_BE" gets fr-ca as the first French folder in sort
  // order. "e" matches nothing because the language must be followed by '-'.
  const Case cases[] = {
      {"en_US", "en-us"},      {"EN-us", "en-us"}, {"en_GB", "en-us"},
      {"en", "en-us"},         {"fr_FR", "fr-fr"}, {"fr_BE", "fr-ca"},
      {"de_DE", std::nullopt}, {"", std::nullopt}, {"e", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto model = modelForLocale(models, c.locale);
    EXPECT_EQ(c.model, model ? std::optional(model->localeId) : std::nullopt) << c.locale;
  }
}

TEST(SpeechModelTest, PermissionFollowsWhetherAnyModelIsInstalled) {
  ModelRoot root;
  EXPECT_EQ(SpeechAuthorization::restricted, authorizationStatus(root.path()));
  root.add("en-us", true, true, false);
  // A folder without a dictionary does not count as installed.
  EXPECT_EQ(SpeechAuthorization::restricted, authorizationStatus(root.path()));
  root.add("de-de");
  EXPECT_EQ(SpeechAuthorization::authorized, authorizationStatus(root.path()));
  // The numeric values are pinned because the host sees them as integers.
  EXPECT_EQ(3, static_cast<int>(SpeechAuthorization::authorized));
  EXPECT_EQ(2, static_cast<int>(SpeechAuthorization::restricted));
}

TEST(SpeechModelTest, SettingsComeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string locale;
    std::string modelRoot;
    SpeechEngine engine;
  };
  // In the fifth case LC_ALL=C.UTF-8 is found first and ends the search, so LANG=de_DE is never
  // read.
  const Case cases[] = {
      {{}, "en_US", "/usr/share/pocketsphinx/model", SpeechEngine::analyzer},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE", "/usr/share/pocketsphinx/model", SpeechEngine::analyzer},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}},
       "fr_FR",
       "/usr/share/pocketsphinx/model",
       SpeechEngine::analyzer},
      {{{"LC_ALL", "it_IT"}, {"LC_MESSAGES", "fr_FR"}},
       "it_IT",
       "/usr/share/pocketsphinx/model",
       SpeechEngine::analyzer},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}},
       "en_US",
       "/usr/share/pocketsphinx/model",
       SpeechEngine::analyzer},
      {{{"MERVANE_SPEECH_MODEL_ROOT", "/opt/models"}, {"MERVANE_SPEECH_ENGINE", "sf"}},
       "en_US",
       "/opt/models",
       SpeechEngine::classic},
      {{{"MERVANE_SPEECH_ENGINE", "classic"}},
       "en_US",
       "/usr/share/pocketsphinx/model",
       SpeechEngine::analyzer},
  };
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG", "MERVANE_SPEECH_MODEL_ROOT",
                         "MERVANE_SPEECH_ENGINE"};
  for (const auto& c : cases) {
    // Clearing every variable first stops one case's settings from leaking into the next.
    for (const char* name : names) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    const auto settings = SpeechSettings::fromEnvironment();
    EXPECT_EQ(c.locale, settings.localeIdentifier);
    EXPECT_EQ(fs::path(c.modelRoot), settings.modelRoot);
    EXPECT_EQ(c.engine, settings.engine);
  }
  // Unsets them again so later tests in the process see none of these values.
  for (const char* name : names) {
    ::unsetenv(name);
  }
}

}  // namespace
