// Compiling a model package: a package written in the test (manifest, protobuf model file
// encoded by hand, weight blob) compiles to a folder that loads, describes and predicts.

#include "ModelRuntime/ModelPackageCompiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

// A protobuf message under construction.
struct Message {
  // Encoded bytes so far. Each builder call appends one field, so fields appear in the order they
  // are added, and a repeated field is the same key written again.
  std::string data;

  // A key is the field number shifted left three bits with the wire type in the low bits. Field 3
  // with wire type 2 gives 26, and field 1000 with wire type 0 gives 8000, which takes two varint
  // bytes.
  void key(int field, int wire) { varint(static_cast<std::uint64_t>(field) << 3 | wire); }
  // Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow:
  // 300 gives 0xAC then 0x02. The do-while writes zero as the single byte 0x00, and a negative
  // value cast to uint64 takes ten bytes.
  void varint(std::uint64_t v) {
    do {
      data += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      v >>= 7;
    } while (v);
  }
  Message& number(int field, std::uint64_t v) {
    key(field, 0);
    varint(v);
    return *this;
  }
  // Length-delimited field: the key, the byte count as a varint, then the raw bytes. It serves
  // strings, byte blobs and nested messages alike.
  Message& text(int field, const std::string& bytes) {
    key(field, 2);
    varint(bytes.size());
    data += bytes;
    return *this;
  }
  // Nests a message by writing its already encoded bytes as a length-delimited field.
  Message& message(int field, const Message& m) { return text(field, m.data); }
  // All values go into one length-delimited field as back-to-back varints. A negative value such
  // as -1 becomes a ten-byte varint after the cast.
  Message& packed(int field, const std::vector<std::int64_t>& values) {
    Message inner;
    for (std::int64_t v : values)
      inner.varint(static_cast<std::uint64_t>(v));
    return text(field, inner.data);
  }
};

// Holds the dtype code, the rank, and one nested entry per dimension, and returns it wrapped once
// more under field 1 of an outer message. An empty dims list gives rank 0.
Message tensorType(int dtype, const std::vector<std::int64_t>& dims) {
  Message t;
  t.number(1, static_cast<std::uint64_t>(dtype)).number(2, dims.size());
  for (std::int64_t d : dims) {
    t.message(3, Message().message(1, Message().number(1, static_cast<std::uint64_t>(d))));
  }
  return Message().message(1, t);
}

Message named(const std::string& name, const Message& type) {
  return Message().text(1, name).message(2, type);
}

// A string constant: a rank-0 type plus the text nested under fields 3, 1, 4 and 1.
Message stringValue(const std::string& s) {
  return Message()
      .message(2, tensorType(2, {}))
      .message(3, Message().message(1, Message().message(4, Message().text(1, s))));
}

Message entry(const std::string& key, const Message& value) {
  return Message().text(1, key).message(2, value);
}

Message argument(const std::string& variable) {
  return Message().message(1, Message().text(1, variable));
}

// An operation with its type name and one input entry per argument, each mapping a parameter name
// to a variable. It has a single named output and a name attribute of the output name plus "_op".
Message operation(const std::string& type, const std::string& out, const Message& outType,
                  const std::vector<std::pair<std::string, std::string>>& args) {
  Message op;
  op.text(1, type);
  for (const auto& [name, variable] : args) {
    op.message(2, entry(name, argument(variable)));
  }
  op.message(3, named(out, outType));
  op.message(5, entry("name", stringValue(out + "_op")));
  return op;
}

// An fp32 multi-array feature; `flexibility` is an enumerated-shapes (21) or shape-range (31)
// field of the array type when given.
Message feature(const std::string& name, std::vector<std::int64_t> shape, bool optional,
                const std::pair<int, Message>& flexibility = {0, Message()}) {
  // The shape is written as a packed list, then fields 2 and 51. The optional flexibility message
  // follows under its own field number.
  Message array = Message().packed(1, shape).number(2, 65568).number(51, 0);
  if (flexibility.first) {
    array.message(flexibility.first, flexibility.second);
  }
  Message type;
  type.message(5, array);
  if (optional) {
    // Only optional features carry field 1000 set to 1. The test expects the bias feature read
    // back as optional.
    type.number(1000, 1);
  }
  return Message().text(1, name).message(3, type);
}

// Writes a whole package under `package`: the weight blob, the manifest, and a model file. Its
// program computes y = (x·Wᵀ)·s + bias, with W from the blob and s an inline constant.
void writePackage(const std::filesystem::path& package, const std::vector<float>& weights) {
  namespace fs = std::filesystem;
  // The weight blob comes from the folder writer: its first blob record sits at offset 64.
  TestFolder scratch;
  ModelFolderWriter blobs;
  // Only the blob file is used from this folder. It is copied out before `scratch` is removed on
  // return.
  blobs.constant("w", "fp32", {3, 4}, weights);
  blobs.write(scratch.file("b.mlmodelc"));
  const fs::path data = package / "Data" / "com.apple.CoreML";
  fs::create_directories(data / "weights");
  fs::copy_file(scratch.path() / "b.mlmodelc" / "weights" / "weight.bin",
                data / "weights" / "weight.bin");
  // The manifest's root entry A names model.mlmodel, and entry B names the weights folder.
  std::ofstream(package / "Manifest.json") << R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {
            "A": {"author": "com.apple.CoreML", "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
            "B": {"author": "com.apple.CoreML", "name": "weights", "path": "com.apple.CoreML/weights"}},
            "rootModelIdentifier": "A"})";

  Message wConst;
  wConst.text(1, "const").message(3, named("w", tensorType(11, {3, 4})));
  wConst.message(5, entry("name", stringValue("w")));
  wConst.message(
      5, entry("val",
               Message()
                   .message(2, tensorType(11, {3, 4}))
                   .message(5, Message().text(1, "@model_path/weights/weight.bin").number(2, 64))));
  // fp16 scale [2, 0.5, -1] as raw bytes.
  std::string halves;
  for (float v : {2.0f, 0.5f, -1.0f}) {
    // Each half's two bytes are appended in host byte order.
    const std::uint16_t h = floatToHalf(v);
    halves.append(reinterpret_cast<const char*>(&h), 2);
  }
  Message sConst;
  sConst.text(1, "const").message(3, named("s", tensorType(10, {3})));
  sConst.message(5, entry("name", stringValue("s")));
  sConst.message(
      5, entry("val", Message()
                          .message(2, tensorType(10, {3}))
                          .message(3, Message().message(
                                          1, Message().message(7, Message().text(1, halves))))));
  // The block output is y. Operations are listed so each reads only values made before it: lin
  // from w and x, scaled from lin and s, y from scaled and bias.
  Message block;
  block.text(2, "y");
  block.message(3, wConst).message(3, sConst);
  block.message(3,
                operation("linear", "lin", tensorType(11, {1, 3}), {{"weight", "w"}, {"x", "x"}}));
  block.message(3, operation("mul", "scaled", tensorType(11, {1, 3}), {{"x", "lin"}, {"y", "s"}}));
  block.message(3, operation("add", "y", tensorType(11, {1, 3}), {{"x", "scaled"}, {"y", "bias"}}));
  Message function;
  // Function inputs are bias then x. The description below keeps that order, so inputs[0] in the
  // test is bias.
  function.message(1, named("bias", tensorType(11, {1, 3})));
  function.message(1, named("x", tensorType(11, {1, 4})));
  function.text(2, "CoreML6").message(3, entry("CoreML6", block));
  Message program;
  program.number(1, 1).message(2, entry("main", function));
  Message description;
  // bias: one of [1, 3] and [2, 3]; x: [1, 4] with an open upper bound on the first axis.
  const Message biasShapes = Message()
                                 .message(1, Message().number(1, 1).number(1, 3))
                                 .message(1, Message().packed(1, {2, 3}));
  // Each axis range has a lower bound in field 1 and an upper bound in field 2. The -1 cast to
  // uint64 is written as a ten-byte varint and expected back as -1.
  const Message xRange =
      Message()
          .message(1, Message().number(1, 1).number(2, static_cast<std::uint64_t>(-1)))
          .message(1, Message().number(1, 4).number(2, 4));
  // biasShapes writes its first shape as repeated unpacked numbers and its second as a packed
  // list, so both encodings of a repeated field get read. The test expects {1, 3} and {2, 3}.
  description.message(1, feature("bias", {1, 3}, true, {21, biasShapes}))
      .message(1, feature("x", {1, 4}, false, {31, xRange}));
  description.message(10, feature("y", {1, 3}, false));
  // Field 3 carries the author, and each nested field-100 entry carries one key-value pair. The
  // test reads back author tester and k → v.
  description.message(
      100, Message().text(3, "tester").message(100, Message().text(1, "k").text(2, "v")));
  Message model;
  // The model file holds field 1 set to 7, the description, and the program under field 502.
  model.number(1, 7).message(2, description).message(502, program);
  std::ofstream(data / "model.mlmodel", std::ios::binary) << model.data;
}

// Weights run -5.5, -4.5, … 5.5. For o = 0: 1·-5.5 + 2·-4.5 + -1·-3.5 + 0.5·-2.5 = -12.25, and
// times scale 2 that gives y[0] = -24.5.
TEST(ModelPackageCompilerTest, CompiledPackageLoadsAndPredicts) {
  TestFolder folder;
  std::vector<float> weights(12);
  for (std::size_t k = 0; k < weights.size(); ++k)
    weights[k] = static_cast<float>(k) - 5.5f;
  writePackage(folder.path() / "Tiny.mlpackage", weights);
  const std::string compiled =
      compileModelPackage(folder.file("Tiny.mlpackage"), folder.file("compiled"));
  EXPECT_EQ(std::filesystem::path(compiled).filename(), "Tiny.mlmodelc");
  auto model = Model::load(compiled);
  EXPECT_EQ(model->description().author, "tester");
  EXPECT_EQ(model->description().metadata.at("k"), "v");
  ASSERT_EQ(model->description().inputs.size(), 2u);
  EXPECT_TRUE(model->description().inputs[0].isOptional);
  EXPECT_EQ(model->description().inputs[0].enumeratedShapes,
            (std::vector<std::vector<std::int64_t>>{{1, 3}, {2, 3}}));
  EXPECT_EQ(model->description().inputs[1].shapeRange,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, -1}, {4, 4}}));
  const std::vector<float> x{1, 2, -1, 0.5f};
  // Only x is passed; the optional bias is left out.
  const auto y = model->predict({{"x", MultiArray::fromFloats({1, 4}, x)}}).at("y").toFloats();
  const float scale[3] = {2, 0.5f, -1};
  for (int o = 0; o < 3; ++o) {
    double sum = 0;
    for (int k = 0; k < 4; ++k)
      sum += x[k] * weights[o * 4 + k];
    EXPECT_FLOAT_EQ(y[o], static_cast<float>(sum * scale[o]))
        << o << " (optional bias defaults to 0)";
  }
}

// Each malformed package must fail with a ModelRuntimeError. Any other exception type escapes the
// catch and fails the test.
TEST(ModelPackageCompilerTest, MalformedPackagesFailWithACompileError) {
  TestFolder folder;
  writePackage(folder.path() / "Bad.mlpackage", std::vector<float>(12, 1));
  const auto modelFile =
      folder.path() / "Bad.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel";
  std::ifstream in(modelFile, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Cuts the file at half its size and at three bytes. model.mlmodel is rewritten each time from
  // the full copy held in `bytes`.
  for (std::size_t cut : {bytes.size() / 2, std::size_t{3}}) {
    std::ofstream(modelFile, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    try {
      compileModelPackage(folder.file("Bad.mlpackage"), folder.file("out"));
      ADD_FAILURE() << "compiled a truncated model file";
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::compileFailed) << error.what();
    }
  }
  EXPECT_THROW(compileModelPackage(folder.file("Missing.mlpackage"), folder.file("out")),
               ModelRuntimeError);

  // Blocks nested a million deep (block → operation → block ...), written innermost first.
  std::vector<std::string> headers;
  std::size_t size = 0;
  // Built innermost first so each header can state the byte length of everything it wraps. Level 0
  // is 0x22 0x00 (field 4, length 0), size 2. Level 1 is 0x1A 0x02, size 4. This goes on for two
  // million headers, a million block-operation pairs.
  for (int level = 0; level < 2'000'000; ++level) {
    Message header;
    header.key(level % 2 ? 3 : 4, 2);  // a block's operation, an operation's block
    header.varint(size);
    size += header.data.size();
    headers.push_back(std::move(header.data));
  }
  Message block;
  // Reserving the final size lets two million appends run without reallocating.
  block.data.reserve(size);
  // Reversed so the outermost header, a field-3 operation of the block, comes first, and each
  // length covers exactly the headers after it.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    block.data += *it;
  }
  const Message function = Message().text(2, "CoreML6").message(3, entry("CoreML6", block));
  const Message program = Message().number(1, 1).message(2, entry("main", function));
  // This model file has no description field, only the deeply nested program, and its compile must
  // end in a ModelRuntimeError.
  std::ofstream(modelFile, std::ios::binary | std::ios::trunc)
      << Message().number(1, 7).message(502, program).data;
  EXPECT_THROW(compileModelPackage(folder.file("Bad.mlpackage"), folder.file("out")),
               ModelRuntimeError);
}

}  // namespace
}  // namespace modelruntime
