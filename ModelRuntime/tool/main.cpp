// model-runtime: describe a compiled model, run a prediction from array files, time it.

#include <iostream>

#include "ModelRuntime/tool/ToolCommands.h"

int main(int argc, char** argv) {
  return modelruntime::runTool(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                               std::cerr);
}
