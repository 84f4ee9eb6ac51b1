#pragma once
// Writes `.mlmodelc` folders for tests and fixtures: program text in either text version, a
// weight blob (constants of 10 or more elements go there, as the compiler stores them) and
// metadata.json with the input and output schema.
//
//   ModelFolderWriter w(ModelFolderWriter::TextVersion::v1_3, "ios18");
//   w.input("x", "fp32", {1, 4});
//   auto wt = w.constant("w", "fp16", {3, 4}, weights);
//   w.op("linear", {{"y", "fp32", {1, 3}}}, {{"x", "x"}, {"weight", wt}});
//   w.output("y");
//   w.write(folder);
//
// cond and while_loop take their blocks from beginBlock/endBlock pairs written just before:
//
//   w.beginBlock({{"i_c", "int32", {1}}});
//   w.op("less", {{"keep", "bool", {1}}}, {{"x", "i_c"}, {"y", "n"}});
//   w.endBlock({"keep"});
//   w.beginBlock({{"i_b", "int32", {1}}});
//   w.op("add", {{"i_n", "int32", {1}}}, {{"x", "i_b"}, {"y", "one"}});
//   w.endBlock({"i_n"});
//   w.control("while_loop", {{"i_out", "int32", {1}}}, {{"loop_vars", {"zero"}}});
//
// Not thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace modelruntime {

// A coremldata.bin of the compiled layout: the header of an ML program with an empty description.
std::string compiledDescriptionBytes();

class ModelFolderWriter {
 public:
  enum class TextVersion { v1_0, v1_3 };

  struct Declared {
    std::string name;
    std::string dtype;                // an element type, or a `listType` with an empty shape
    std::vector<std::int64_t> shape;  // -1 for an unknown dimension
  };
  // An argument: one variable, or a tuple of variables when `tuple` is set.
  struct Arg {
    std::string name;
    std::vector<std::string> values;
    bool tuple = false;
    Arg(std::string n, std::string v) : name(std::move(n)), values{std::move(v)} {}
    Arg(std::string n, std::vector<std::string> v)
        : name(std::move(n)), values(std::move(v)), tuple(true) {}
  };

  explicit ModelFolderWriter(TextVersion version = TextVersion::v1_3, std::string opset = "ios17");

  void input(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
             bool optional = false, float defaultValue = 0);
  // A float constant (fp16/fp32); blob-stored from 10 elements. Returns the variable name.
  std::string constant(const std::string& name, const std::string& dtype,
                       std::vector<std::int64_t> shape, const std::vector<float>& values);
  // An integer or bool constant (int32, int8, uint8, uint16, uint32, bool) stored inline.
  std::string constantInts(const std::string& name, const std::string& dtype,
                           std::vector<std::int64_t> shape,
                           const std::vector<std::int64_t>& values);
  // An int8 or uint8 constant stored in the weight blob, as quantized weights are.
  std::string constantBytes(const std::string& name, const std::string& dtype,
                            std::vector<std::int64_t> shape,
                            const std::vector<std::int32_t>& values);
  std::string constantString(const std::string& name, const std::string& text);
  // A palettized constant: `lut` (2^bits fp16 entries) indexed by `indices`, decompressed by
  // constexpr_lut_to_dense in the form of the writer's opset.
  std::string palettized(const std::string& name, std::vector<std::int64_t> shape,
                         const std::vector<float>& lut, const std::vector<int>& indices, int bits);
  void op(const std::string& type, const std::vector<Declared>& outputs,
          const std::vector<Arg>& args);
  // Statements made until the matching endBlock go into a block with these inputs.
  void beginBlock(const std::vector<Declared>& inputs = {});
  void endBlock(const std::vector<std::string>& outputs);
  // An op that owns the blocks ended since the last op at this nesting level.
  void control(const std::string& type, const std::vector<Declared>& outputs,
               const std::vector<Arg>& args);
  // The declared type of a list of `dtype` tensors; -1 marks an unknown dimension or length.
  static std::string listType(const std::string& dtype,
                              const std::vector<std::int64_t>& elementShape,
                              std::int64_t length = -1);
  void output(const std::string& name);
  // Flexible input shapes as metadata.json lists them: a [lower, upper] range per axis (upper -1
  // for unbounded), or the allowed shapes.
  void shapeRange(const std::string& input,
                  std::vector<std::pair<std::int64_t, std::int64_t>> range);
  void enumeratedShapes(const std::string& input, std::vector<std::vector<std::int64_t>> shapes);
  void userMetadata(const std::string& key, const std::string& value);

  std::string programText() const;
  void write(const std::string& folder) const;
  // `write`, plus the coremldata.bin (`compiledDescriptionBytes`) by which a model cache takes
  // the folder as compiled.
  void writeCompiled(const std::string& folder) const;

 private:
  std::string typeText(const std::string& dtype, const std::vector<std::int64_t>& shape) const;
  std::string scalarText(const std::string& dtype, const std::string& payload) const;
  std::string blobText(const std::string& dtype, const std::vector<std::int64_t>& shape,
                       std::uint64_t offset) const;
  std::uint64_t appendBlob(std::uint32_t code, const std::vector<std::uint8_t>& bytes,
                           std::uint64_t paddingBits = 0);
  void statement(const std::string& text);
  std::string opText(const std::string& type, const std::vector<Declared>& outputs,
                     const std::vector<Arg>& args);

  // The function body, then one level per open block.
  struct Level {
    std::vector<Declared> inputs;
    std::vector<std::string> statements;
    std::vector<std::string> endedBlocks;
  };

  TextVersion version_;
  std::string opset_;
  std::vector<Declared> inputs_;
  std::map<std::string, float> defaults_;
  std::map<std::string, std::pair<std::string, std::string>> flexibility_;  // key, JSON text
  std::vector<Level> levels_{1};
  std::vector<std::string> outputs_;
  std::map<std::string, Declared> declared_;
  std::map<std::string, std::string> metadata_;
  std::vector<std::uint8_t> blob_;
  std::uint32_t blobCount_ = 0;
};

}  // namespace modelruntime
