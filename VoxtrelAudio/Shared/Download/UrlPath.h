#pragma once
// Repository paths as they go into request URLs: every byte but the unreserved characters and
// the "/" between path segments is percent-encoded, so that a listed name holding "#", "?",
// "%" or a space names that file and nothing else.

#include <string>
#include <string_view>

namespace voxtrel {

std::string encodeUrlPath(std::string_view path);

}  // namespace voxtrel
