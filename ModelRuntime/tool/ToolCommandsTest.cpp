// The command-line tool: describe, predict from .npy and raw files to output files, timing,
// and usage errors.

#include "ModelRuntime/tool/ToolCommands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"
#include "ModelRuntime/tool/ArrayFiles.h"

namespace modelruntime {
namespace {

// Builds a model computing y = 2 * x with x declared 2 x 3, a shape range that fixes the first
// axis at 2 and lets the second run from 1 with no upper bound, and one metadata entry; returns
// the model folder path.
std::string writeModel(const TestFolder& folder) {
  ModelFolderWriter w;
  w.input("x", "fp32", {2, 3});
  w.constant("two", "fp32", {}, {2});
  w.op("mul", {{"y", "fp32", {2, 3}}}, {{"x", "x"}, {"y", "two"}});
  w.output("y");
  w.userMetadata("frame_shift_ms", "10");
  // The -1 upper bound is what the describe text shows as "1...".
  w.shapeRange("x", {{2, 2}, {1, -1}});
  w.write(folder.file("m.mlmodelc"));
  return folder.file("m.mlmodelc");
}

TEST(ToolCommandsTest, DescribesTheModel) {
  TestFolder folder;
  std::ostringstream out, err;
  // The flexible range follows the declared shape as "2 x 1...".
  EXPECT_EQ(runTool({"describe", writeModel(folder)}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("  x: Float32 2 x 3 (flexible: 2 x 1...)"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("frame_shift_ms: 10"), std::string::npos);
}

TEST(ToolCommandsTest, PredictsFromNpyAndRawFiles) {
  TestFolder folder;
  const std::string model = writeModel(folder);
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  writeNpy(folder.file("x.npy"), MultiArray::fromFloats({2, 3}, values));
  writeRaw(folder.file("x.bin"), MultiArray::fromFloats({2, 3}, values));
  // The same six values reach the model three ways: a .npy with its own shape, a raw file shaped
  // by the declared 2 x 3, and a raw file with an explicit :2x3 suffix; each must give the doubled
  // values.
  for (const std::string& input :
       {folder.file("x.npy"), folder.file("x.bin"), folder.file("x.bin") + ":2x3"}) {
    std::ostringstream out, err;
    ASSERT_EQ(runTool({"predict", model, "--input", "x=" + input, "--output-dir",
                       folder.file("out"), "--repeat", "3"},
                      out, err),
              0)
        << err.str();
    // --repeat 3 makes predict print the timing line.
    EXPECT_NE(out.str().find("predictions: 3"), std::string::npos);
    const MultiArray y = readNpy(folder.file("out/y.npy"));
    EXPECT_EQ(y.shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(y.toFloats(), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  }
}

TEST(ToolCommandsTest, PredictsFlexibleInputsOverTheirWholeRange) {
  TestFolder folder;
  const std::string model = writeModel(folder);
  // Column counts from 1 to 40 all lie inside the open second axis; the output shape follows the
  // input, e.g. 2 x 40.
  for (const std::int64_t columns : {1, 3, 5, 40}) {
    SCOPED_TRACE(columns);
    std::vector<float> values(static_cast<std::size_t>(2 * columns));
    for (std::size_t k = 0; k < values.size(); ++k) {
      values[k] = static_cast<float>(k);
    }
    writeNpy(folder.file("x.npy"), MultiArray::fromFloats({2, columns}, values));
    std::ostringstream out, err;
    ASSERT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("x.npy"), "--output-dir",
                       folder.file("out")},
                      out, err),
              0)
        << err.str();
    const MultiArray y = readNpy(folder.file("out/y.npy"));
    EXPECT_EQ(y.shape(), (std::vector<std::int64_t>{2, columns}));
    for (std::size_t k = 0; k < values.size(); ++k) {
      EXPECT_EQ(y.toFloats().at(k), 2 * values[k]);
    }
  }
  // Outside the range: the first axis is fixed at 2.
  writeNpy(folder.file("x.npy"), MultiArray::fromFloats({3, 3}, std::vector<float>(9, 1)));
  std::ostringstream out, err;
  // No --output-dir here; the range check fails during prediction, so the status is 1 with the
  // shape message on err.
  EXPECT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("x.npy")}, out, err), 1);
  EXPECT_NE(err.str().find("input 'x' has shape [3, 3] outside its range 2 x 1..."),
            std::string::npos)
      << err.str();
}

TEST(ToolCommandsTest, WithoutAnOutputFolderPrintsTheOutputsAndWritesNoFile) {
  TestFolder folder;
  const std::string model = writeModel(folder);
  writeNpy(folder.file("x.npy"), MultiArray::fromFloats({2, 5}, std::vector<float>(10, 1.5f)));
  std::ostringstream out, err;
  ASSERT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("x.npy")}, out, err), 0)
      << err.str();
  // Ten values of 1.5 double to 3; only the first eight are printed, followed by "...".
  EXPECT_EQ(out.str(), "y: Float32 2 x 5 = [3, 3, 3, 3, 3, 3, 3, 3, ...]\n");
  // Looks in the working folder, where an output written without a folder would have landed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "y.npy"));
}

TEST(ToolCommandsTest, DescribesAnImageInputWithTheProgramsShape) {
  TestFolder folder;
  ModelFolderWriter w;
  w.input("image", "fp32", {1, 3, 4, 4});
  w.op("relu", {{"y", "fp32", {1, 3, 4, 4}}}, {{"x", "image"}});
  w.output("y");
  const std::string model = folder.file("image.mlmodelc");
  w.write(model);
  // An image's schema entry has its colour space and size but no shape.
  std::ofstream(model + "/metadata.json") << R"json([{
      "inputSchema": [{"name": "image", "type": "Image", "formattedType": "Image (Color 4 x 4)",
                       "colorspace": "RGB", "width": "4", "height": "4", "isOptional": "0"}],
      "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32"}]}])json";
  // The described shape, 1 x 3 x 4 x 4, comes from the program's input declaration since the image
  // schema entry has none.
  std::ostringstream out, err;
  ASSERT_EQ(runTool({"describe", model}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("inputs:\n  image: Float32 1 x 3 x 4 x 4\n"), std::string::npos)
      << out.str();
}

TEST(ToolCommandsTest, StatesStartAtZerosOrFromAFile) {
  TestFolder folder;
  const std::string model = folder.file("state.mlmodelc");
  // A hand-written program folder with a two-value state total into which each prediction adds x.
  std::filesystem::create_directories(model);
  // total += x; y = total.
  std::ofstream(model + "/model.mil")
      << "program(1.3)\n{\n"
         "    func main<ios18>(state<tensor<fp32, [2]>> total, tensor<fp32, [2]> x) {\n"
         "            tensor<fp32, [2]> old = read_state(input = total)[name = string(\"r\")];\n"
         "            tensor<fp32, [2]> y = add(x = old, y = x)[name = string(\"a\")];\n"
         "            write_state(data = y, input = total)[name = string(\"w\")];\n"
         "        } -> (y);\n}";
  writeRaw(folder.file("x.bin"), MultiArray::fromFloats({2}, std::vector<float>{1, -2}));
  writeRaw(folder.file("start.bin"), MultiArray::fromFloats({2}, std::vector<float>{10, 20}));
  std::ostringstream out, err;
  ASSERT_EQ(runTool({"describe", model}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("states:\n  total: Float32 2"), std::string::npos) << out.str();
  // Starting from zeros with x = [1, -2], three runs leave total at [1, -2], [2, -4] and [3, -6];
  // only the last output is written.
  ASSERT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("x.bin"), "--output-dir",
                     folder.file("out"), "--repeat", "3"},
                    out, err),
            0)
      << err.str();
  EXPECT_EQ(readNpy(folder.file("out/y.npy")).toFloats(), (std::vector<float>{3, -6}));
  // Giving total from start.bin replaces the zeros: a single run gives [10 + 1, 20 - 2] = [11,
  // 18].
  ASSERT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("x.bin"), "--input",
                     "total=" + folder.file("start.bin"), "--output-dir", folder.file("out")},
                    out, err),
            0)
      << err.str();
  EXPECT_EQ(readNpy(folder.file("out/y.npy")).toFloats(), (std::vector<float>{11, 18}));
}

TEST(ToolCommandsTest, ReportsBadUsageAndBadFiles) {
  TestFolder folder;
  const std::string model = writeModel(folder);
  writeRaw(folder.file("short.bin"), MultiArray::fromFloats({2}, std::vector<float>{1, 2}));
  std::ostringstream out, err;
  // A single argument is bad usage whatever the word.
  EXPECT_EQ(runTool({"frobnicate"}, out, err), 2);
  // An unknown flag gives status 2 before the model is loaded.
  EXPECT_EQ(runTool({"predict", model, "--bogus"}, out, err), 2);
  // short.bin holds two floats while x is declared 2 x 3, so the raw read fails on its byte count.
  EXPECT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("short.bin")}, out, err), 1);
  EXPECT_NE(err.str().find("data bytes"), std::string::npos) << err.str();
  err.str("");
  EXPECT_EQ(runTool({"describe", folder.file("missing.mlmodelc")}, out, err), 1);
  EXPECT_NE(err.str().find("missing.mlmodelc: no such model folder"), std::string::npos)
      << err.str();
  // Each case fails while parsing with status 1 and err must quote the offending text; "2xx3"
  // fails on its empty middle piece.
  for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"predict", model, "--input", "x=" + folder.file("short.bin") + ":2xx3"},
            "bad shape '2xx3', size ''"},
           {{"predict", model, "--repeat", "many"}, "bad --repeat count 'many'"},
           {{"predict", model, "--threads", "-2"}, "bad --threads count '-2'"}}) {
    err.str("");
    EXPECT_EQ(runTool(args, out, err), 1);
    EXPECT_NE(err.str().find(expected), std::string::npos) << err.str();
  }
}

TEST(ToolCommandsTest, HelpGoesToStandardOutputWithSuccess) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"predict", "--help"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(runTool(args, out, err), 0);
    EXPECT_EQ(out.str().rfind("usage: model-runtime describe", 0), 0u) << out.str();
    EXPECT_EQ(err.str(), "");
  }
  std::ostringstream out, err;
  // With no arguments there is no --help to find, so the size check reports bad usage on err.
  EXPECT_EQ(runTool({}, out, err), 2) << "no command is still bad usage";
  EXPECT_NE(err.str().find("usage:"), std::string::npos);
}

// Writes a Float32 .npy file whose header declares `shape` (in .npy text) over `dataBytes`.
void writeNpyHeader(const std::string& path, const std::string& shape, std::size_t dataBytes) {
  // Pads with spaces and a final newline so the 10 leading bytes plus the header end on a 64-byte
  // boundary: a 70-character header gets 47 spaces, giving 118 bytes and 128 in all.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }";
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  std::ofstream file(path, std::ios::binary);
  // Writes the .npy magic, format version 1.0 and the header length as two little-endian bytes,
  // then the header and dataBytes zero bytes.
  file << "\x93NUMPY" << '\x01' << '\x00' << static_cast<char>(header.size() & 0xff)
       << static_cast<char>(header.size() >> 8) << header << std::string(dataBytes, '\0');
}

TEST(ToolCommandsTest, RefusesArrayFilesWhoseShapeProductLeavesTheIntegerRange) {
  TestFolder folder;
  const std::string model = writeModel(folder);
  // Each shape's element count wraps around 2^64 to the small count its data holds.
  const std::pair<std::string, std::size_t> cases[] = {
      {"(10838, 694428065361, 7353)", 6 * sizeof(float)},
      {"(1099511627776, 16777216)", 0},
  };
  for (const auto& [shape, dataBytes] : cases) {
    SCOPED_TRACE(shape);
    writeNpyHeader(folder.file("huge.npy"), shape, dataBytes);
    // Both the reader itself and the tool must refuse, the tool with status 1 and "shape too
    // large" on err.
    EXPECT_THROW(readNpy(folder.file("huge.npy")), ModelRuntimeError);
    std::ostringstream out, err;
    EXPECT_EQ(runTool({"predict", model, "--input", "x=" + folder.file("huge.npy")}, out, err), 1);
    EXPECT_NE(err.str().find("shape too large"), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace modelruntime
