/*
 * Exercises the error text through a sample component enumeration declared the way the header
 * prescribes. `caseName` and `describe` sit in the same namespace as the enum, so `ComponentError`
 * finds them by argument-dependent lookup. The tests check the case text, the description carried
 * by `what()` and the stored code. They also check the fallback for standard and non-standard
 * exceptions.
 */
#include "Common/ErrorText.h"

#include <gtest/gtest.h>

#include <system_error>

namespace mervane {
namespace {

enum class SampleErrorCase { noSpeechDetected, processingFailed, rangeError };

std::string_view caseName(SampleErrorCase c) {
  switch (c) {
    case SampleErrorCase::noSpeechDetected:
      return "noSpeechDetected";
    case SampleErrorCase::processingFailed:
      return "processingFailed";
    case SampleErrorCase::rangeError:
      return "rangeError";
  }
  // This is reached only for a value outside the enumerators, which gets an empty name.
  return {};
}

std::string describe(SampleErrorCase c, const ErrorValues& values) {
  switch (c) {
    case SampleErrorCase::noSpeechDetected:
      return "No speech detected";
    case SampleErrorCase::processingFailed:
      // The description takes the first associated value as plain text, giving "Processing failed:
      // bad header", while the case text shows the same value quoted.
      return "Processing failed: " + textAt(values, 0);
    case SampleErrorCase::rangeError:
      return "Out of range";
  }
  return {};
}

using SampleError = ComponentError<SampleErrorCase>;

TEST(ErrorTextTest, CaseTextListsAssociatedValuesWithStringsQuoted) {
  struct Case {
    SampleError error;
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {SampleError(SampleErrorCase::noSpeechDetected), "noSpeechDetected", "No speech detected"},
      {SampleError(SampleErrorCase::processingFailed, {"bad header"}),
       "processingFailed(\"bad header\")", "Processing failed: bad header"},
      {SampleError(SampleErrorCase::rangeError, {ErrorValue("index", 7), 0.5, "x/y"}),
       "rangeError(index: 7, 0.5, \"x/y\")", "Out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, errorText(c.error));
    EXPECT_EQ(c.description, std::string(c.error.what()));
  }
  EXPECT_EQ(SampleErrorCase::processingFailed, cases[1].error.code());
}

TEST(ErrorTextTest, OtherErrorsGiveTheirOwnDescription) {
  const std::system_error systemError(std::make_error_code(std::errc::no_such_file_or_directory),
                                      "open /x");
  EXPECT_EQ(std::string(systemError.what()), errorText(systemError));
  EXPECT_EQ("plain", errorText(std::make_exception_ptr(std::runtime_error("plain"))));
  EXPECT_EQ("noSpeechDetected",
            errorText(std::make_exception_ptr(SampleError(SampleErrorCase::noSpeechDetected))));
  // An int thrown as an exception is not a std::exception, so only the catch-all applies.
  EXPECT_EQ("unknown error", errorText(std::make_exception_ptr(42)));
}

}  // namespace
}  // namespace mervane
