#pragma once
// The commands of the model runtime's command-line tool, as functions over argument lists and
// streams so that tests run them in-process.
//
//   describe <model.mlmodelc>
//   compile <package.mlpackage> <output dir>
//   predict <model.mlmodelc> --input NAME=FILE[:D0xD1x...] ... [--output-dir DIR] [--raw]
//           [--repeat N] [--threads N] [--function NAME]
//
// Inputs ending in .npy carry their shape and type; other files are raw little-endian arrays of
// the declared type, shaped by the suffix or by the declared shape. A state may be given like an
// input; states not given start at zeros. A flexible input takes any shape of its declared range
// or list. Outputs are written as DIR/NAME.npy (or NAME.bin with --raw); without --output-dir
// each output's shape and first values are printed and no file is written. With --repeat N the
// prediction runs N times and the timing is printed. --help prints the usage on `out`.

#include <iosfwd>
#include <string>
#include <vector>

namespace modelruntime {

// Returns the exit status: 0 on success or --help, 1 on failure (message on `err`), 2 on bad
// usage.
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace modelruntime
