#pragma once
// Errors of the LS-EEND engine. The description of a case with text is that text.

#include <string>
#include <string_view>

#include "Common/ErrorText.h"

namespace voxtrel {

enum class LSEENDErrorCase {
  initializationFailed,  // (text)
  inferenceFailed,       // (text)
  invalidInputSize,      // (text)
  notInitialized,
};

std::string_view caseName(LSEENDErrorCase code);
std::string describe(LSEENDErrorCase code, const mervane::ErrorValues& values);

class LSEENDError : public mervane::ComponentError<LSEENDErrorCase> {
 public:
  using ComponentError::ComponentError;

  static LSEENDError initializationFailed(const std::string& text) {
    return LSEENDError(LSEENDErrorCase::initializationFailed, {text});
  }
  static LSEENDError inferenceFailed(const std::string& text) {
    return LSEENDError(LSEENDErrorCase::inferenceFailed, {text});
  }
  static LSEENDError invalidInputSize(const std::string& text) {
    return LSEENDError(LSEENDErrorCase::invalidInputSize, {text});
  }
  static LSEENDError notInitialized() { return LSEENDError(LSEENDErrorCase::notInitialized); }
};

}  // namespace voxtrel
