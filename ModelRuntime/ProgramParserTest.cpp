// The program text parser: both text versions, literal forms, nested blocks and attributes,
// and malformed text failing with file, line and problem.

#include "ModelRuntime/ProgramText.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {
namespace {

// Modelled on compiler output: 1.0 text with a blob constant, an inline fp16 vector and casts.
const char* kVersion10 = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3510.2.1"}, {"coremltools-version", "8.3.0"}})]
{
    func main<ios16>(tensor<fp32, [1, 4]> x) {
            tensor<string, []> x_to_fp16_dtype_0 = const()[name = tensor<string, []>("x_to_fp16_dtype_0"), val = tensor<string, []>("fp16")];
            tensor<fp16, [3, 4]> w_to_fp16 = const()[name = tensor<string, []>("w_to_fp16"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, [3]> b_to_fp16 = const()[name = tensor<string, []>("b_to_fp16"), val = tensor<fp16, [3]>([0x1p-1, 0x0p+0, -0x1.8p+0])];
            tensor<fp16, [1, 4]> x_to_fp16 = cast(dtype = x_to_fp16_dtype_0, x = x)[name = tensor<string, []>("cast_1")];
            tensor<fp16, [1, 3]> y_cast_fp16 = linear(bias = b_to_fp16, weight = w_to_fp16, x = x_to_fp16)[name = tensor<string, []>("y_cast_fp16")];
        } -> (y_cast_fp16);
})";

// 1.3 text: bare scalar types, a multi-output statement, a tuple argument, inline values in
// argument position, a statement without outputs and function attributes.
const char* kVersion13 = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3500.14.1"}})]
{
    func main<ios18>(tensor<fp16, [1, 8, ?]> x, tensor<fp32, [1]> mask) [CoreML_InputDefaultValues = dict<string, fp32>({{"mask", 0.5}}), FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 8, 4]}}), ("RangeDims", {{"x", [[1, 1], [8, 8], [1, 100]]}})))] {
            int32 ax = const()[name = string("ax"), val = int32(-1)];
            tensor<int32, [2]> sizes = const()[name = string("sizes"), val = tensor<int32, [2]>([2, 2])];
            tensor<fp16, [1, 8, 2]> a, tensor<fp16, [1, 8, 2]> b = split(axis = ax, split_sizes = sizes, x = x)[name = string("sp")];
            bool il = const()[name = string("il"), val = bool(false)];
            tensor<fp16, [1, 8, 4]> c = concat(axis = ax, interleave = il, values = (b, a))[name = string("cat")];
            fp32 e = const()[name = string("e"), val = fp32(0x1.197998p-40)];
            tensor<bool, [3]> flags = const()[name = string("flags"), val = tensor<bool, [3]>([true, false, true])];
            tensor<fp16, [2]> specials = const()[name = string("specials"), val = tensor<fp16, [2]>([-inf, nan])];
            tensor<int32, [0]> empty = const()[name = string("empty"), val = tensor<int32, [0]>([])];
            tensor<fp16, [1, 8, 4]> d = mul(x = c, y = fp16(0x1.52cp+2))[name = string("d")];
            write_state(data = d, input = x)[name = string("w")];
        } -> (d);
})";

// The 1.0 form spells every scalar as a rank-zero tensor. The BLOBFILE constant keeps only its
// path and offset, and the fp16 hex literals 0x1p-1, 0x0p+0 and -0x1.8p+0 decode to 0.5, 0 and
// -1.5.
TEST(ProgramParserTest, ParsesVersion10Text) {
  const Program p = parseProgram(kVersion10, "model.mil");
  EXPECT_EQ(p.version, "1.0");
  ASSERT_EQ(p.functions.size(), 1u);
  const Function& f = p.functions[0];
  EXPECT_EQ(f.opset, "ios16");
  ASSERT_EQ(f.params.size(), 1u);
  EXPECT_EQ(f.params[0].type.dims, (std::vector<std::int64_t>{1, 4}));
  const auto& ops = f.body.operations;
  ASSERT_EQ(ops.size(), 5u);
  // A string constant's text lands in tensor.s.
  EXPECT_EQ(ops[0].attributes.at("val").tensor.s, "fp16");
  const Value& blob = ops[1].attributes.at("val");
  ASSERT_TRUE(blob.blob.has_value());
  EXPECT_EQ(blob.blob->offset, 64u);
  EXPECT_EQ(blob.blob->path, "@model_path/weights/weight.bin");
  EXPECT_EQ(ops[2].attributes.at("val").tensor.f, (std::vector<float>{0.5f, 0.0f, -1.5f}));
  EXPECT_EQ(ops[4].type, "linear");
  // A binding that names a variable is stored as a plain string item.
  EXPECT_EQ(std::get<std::string>(ops[4].arguments.at("weight").items[0]), "w_to_fp16");
  EXPECT_EQ(ops[4].line, 9);
  EXPECT_EQ(f.body.outputs, (std::vector<std::string>{"y_cast_fp16"}));
}

// The 1.3 form uses bare scalar types, a '?' dimension, nested tuple, dict and list types in
// function attributes, and statements with two outputs or with none.
TEST(ProgramParserTest, ParsesVersion13Text) {
  const Program p = parseProgram(kVersion13, "model.mil");
  const Function& f = p.functions.at(0);
  // '?' is stored as -1.
  EXPECT_EQ(f.params[0].type.dims, (std::vector<std::int64_t>{1, 8, -1}));
  EXPECT_TRUE(f.attributes.count("CoreML_InputDefaultValues"));
  EXPECT_TRUE(f.attributes.count("FlexibleShapeInformation"));
  const auto& ops = f.body.operations;
  // A bare 'int32' output type has rank zero.
  EXPECT_EQ(ops[0].outputs[0].type.dims.size(), 0u);
  EXPECT_EQ(ops[0].attributes.at("val").tensor.i, (std::vector<std::int32_t>{-1}));
  // Two outputs written without parentheses.
  ASSERT_EQ(ops[2].outputs.size(), 2u);
  EXPECT_EQ(ops[2].outputs[1].name, "b");
  // '(b, a)' is kept as a tuple binding with two items.
  const Binding& values = ops[4].arguments.at("values");
  EXPECT_TRUE(values.isTuple);
  EXPECT_EQ(values.items.size(), 2u);
  // The hex spelling is compared with its decimal magnitude, and the tolerance covers rounding to
  // fp32.
  EXPECT_NEAR(ops[5].attributes.at("val").tensor.f[0], 1.0e-12, 1e-16);
  EXPECT_EQ(ops[6].attributes.at("val").tensor.i, (std::vector<std::int32_t>{1, 0, 1}));
  const auto& specials = ops[7].attributes.at("val").tensor.f;
  EXPECT_TRUE(std::isinf(specials[0]) && specials[0] < 0);
  EXPECT_TRUE(std::isnan(specials[1]));
  // '[]' with declared shape [0] flattens to shape {0}, so the tensor holds no elements.
  EXPECT_EQ(ops[8].attributes.at("val").tensor.count(), 0);
  // An inline fp16 value in argument position is parsed as a Value, not as a name.
  const Value& inlineScalar = std::get<Value>(ops[9].arguments.at("y").items[0]);
  EXPECT_EQ(inlineScalar.tensor.f, (std::vector<float>{5.29296875f}));
  // A call-only statement has no outputs.
  EXPECT_TRUE(ops[10].outputs.empty());
  EXPECT_EQ(ops[10].type, "write_state");
}

// Each spelling is wrapped in a minimal program and read back from an fp32 tensor. 0x1.99999ap-4
// is the fp32 value nearest 0.1, so its expectation is 0.100000001490116 rather than 0.1.
TEST(ProgramParserTest, HexAndDecimalLiterals) {
  const std::vector<std::pair<std::string, double>> cases{{"0x1p+0", 1.0},
                                                          {"-0x1.8p+1", -3.0},
                                                          {"0x1.52cp+2", 5.29296875},
                                                          {"0x1.99999ap-4", 0.100000001490116},
                                                          {"1e-05", 1e-05},
                                                          {"-0.5", -0.5},
                                                          {"0x0p+0", 0.0}};
  for (const auto& [spelling, value] : cases) {
    const std::string text =
        "program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = fp32(" + spelling +
        ")];\n } -> (v);\n}";
    const Program p = parseProgram(text, "m");
    EXPECT_NEAR(p.functions[0].body.operations[0].attributes.at("val").tensor.f[0], value,
                1e-9 * (1 + std::fabs(value)))
        << spelling;
  }
}

// Out-of-range decimals become infinities, and tiny ones become zeros of the same sign. The sign
// bit is checked separately because EXPECT_EQ treats -0 and 0 as equal.
TEST(ProgramParserTest, DecimalsBeyondDoubleRangeOverflowOrUnderflow) {
  const std::vector<std::pair<std::string, float>> cases{
      {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0f}, {"-1e-400", -0.0f}};
  for (const auto& [spelling, value] : cases) {
    const std::string text =
        "program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = fp32(" + spelling +
        ")];\n } -> (v);\n}";
    const float parsed =
        parseProgram(text, "m").functions[0].body.operations[0].attributes.at("val").tensor.f[0];
    EXPECT_EQ(parsed, value) << spelling;
    EXPECT_EQ(std::signbit(parsed), std::signbit(value)) << spelling;
  }
}

// A while_loop with a condition block and a body block, each taking its inputs in parentheses
// before '{'.
TEST(ProgramParserTest, NestedBlocksParse) {
  const char* text = R"(program(1.3)
{
    func main<ios17>(tensor<int32, [1]> i0, tensor<int32, [1]> n) {
            tensor<int32, [1]> i_out = while_loop(loop_vars = (i0))[name = string("loop")]
                (tensor<int32, [1]> i_c) {
                    tensor<bool, [1]> keep = less(x = i_c, y = n)[name = string("keep")];
                } -> (keep)
                (tensor<int32, [1]> i_b) {
                    tensor<int32, [1]> i_n = add(x = i_b, y = n)[name = string("i_n")];
                } -> (i_n);
        } -> (i_out);
})";
  const Program p = parseProgram(text, "m");
  const Operation& loop = p.functions[0].body.operations[0];
  ASSERT_EQ(loop.blocks.size(), 2u);
  // The first block's input comes from the parameter list in parentheses.
  EXPECT_EQ(loop.blocks[0].inputs[0].name, "i_c");
  // The second block's outputs come from its '-> (i_n)' list.
  EXPECT_EQ(loop.blocks[1].outputs, (std::vector<std::string>{"i_n"}));
}

TEST(ProgramParserTest, MalformedTextNamesLineAndProblem) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = fp32(0x1.g)];\n } -> "
       "(v);\n}",
       "m:4: malformed number"},
      {"program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = fp32(1)]\n } -> (v);\n}",
       "m:5: expected ';'"},
      {"program(1.3)\n{\n func main<ios17>() {\n tensor<fp32, [2, x]> v = const()[];\n } -> "
       "(v);\n}",
       "m:4: bad dimension"},
      {"program(1.3)\n{\n func main<ios17>() {\n tensor<int32, [2]> v = const()[val = "
       "tensor<int32, [2]>([1.5, 2])];\n } -> (v);\n}",
       "m:4: expected an integer"},
      {"program(1.3)\n{\n func main<ios17>() {\n tensor<fp32, [2]> v = const()[val = tensor<fp32, "
       "[2]>([[1, 2]])];\n } -> (v);\n}",
       "m:4: literal does not match"},
      {"program(1.3)\n{\n func main<ios17>() {\n $", "m:4: unexpected character"},
      {"program(1.3)\n{", "m:2: expected 'func'"},
      {std::string("program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = fp32(") +
           std::string(200, '[') + "1" + std::string(200, ']') + ")];\n } -> (v);\n}",
       "m:4: nesting too deep"},
      {"program(1.3)\n{\n func main<ios17>() {\n fp32 v = const()[val = " +
           [] {
             // Builds 100 nested BLOBFILE values, each using the previous one as its path, so the
             // depth limit is reached through value() and type() rather than through literals.
             std::string path = "string(\"a\")";
             for (int k = 0; k < 100; ++k) {
               path = "tensor<fp32, [1]>(BLOBFILE(path = " + path + ", offset = uint64(64)))";
             }
             return path;
           }() +
           "];\n } -> (v);\n}",
       "m:4: nesting too deep"},
  };
  // Every case must fail to parse. A failure must be a load failure whose message contains the
  // expected text.
  for (const auto& [text, expected] : cases) {
    try {
      parseProgram(text, "m");
      // Reached only when a malformed text was accepted.
      ADD_FAILURE() << "parsed: " << expected;
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::loadFailed);
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos)
          << error.what() << " vs " << expected;
    }
  }
}

}  // namespace
}  // namespace modelruntime
