// demo-networks: writes the demonstration model repositories into a local hub's folder.
//
//   demo-networks --root DIR
//
// DIR then holds VoxtrelInference/<repository>/... as `local-model-hub --root DIR` serves it.

#include <exception>
#include <iostream>
#include <string>

#include "tools/demo-networks/DemoRepositories.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--root") {
    std::cerr << "usage: demo-networks --root DIR\n";
    return 2;
  }
  try {
    mervane::demo::writeDemoRepositories(argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "demo-networks: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
