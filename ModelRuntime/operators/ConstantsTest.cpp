// Weight decompression at load: the worked examples of the format reference for the packed
// (attribute) and n-d (argument) forms of palettization, sparsity and block quantization.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

// Loads a one-statement program whose output `y` is the given decompression statement.
std::vector<float> evaluate(const std::string& opset, const std::string& statement) {
  TestFolder folder;
  const auto path = folder.path() / "c.mlmodelc";
  std::filesystem::create_directories(path);
  std::ofstream(path / "model.mil")
      << "program(1.0)\n{\n    func main<" << opset << ">(tensor<fp32, [1]> unused) {\n            "
      << statement << ";\n        } -> (y);\n}";
  auto model = Model::load(path.string());
  return model->predict({{"unused", MultiArray({1}, ElementType::Float32)}}).at("y").toFloats();
}

TEST(ConstantsTest, PackedLutToDense) {
  EXPECT_EQ(
      evaluate(
          "ios16",
          "tensor<fp32, [5]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([228, 3]), "
          "lut = tensor<fp32, [4]>([10, 20, 30, 40]), name = tensor<string, []>(\"y\"), "
          "shape = tensor<uint32, [1]>([5])]"),
      (std::vector<float>{10, 20, 30, 40, 40}));
}

TEST(ConstantsTest, PackedSparseToDense) {
  EXPECT_EQ(
      evaluate(
          "ios16",
          "tensor<fp32, [2, 3]> y = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([42]), "
          "nonzero_data = tensor<fp32, [3]>([7, 8, 9]), name = tensor<string, []>(\"y\"), "
          "shape = tensor<uint32, [2]>([2, 3])]"),
      (std::vector<float>{0, 7, 0, 8, 0, 9}));
}

TEST(ConstantsTest, AffineDequantizePerChannel) {
  EXPECT_EQ(
      evaluate(
          "ios17",
          "tensor<fp32, [2, 2]> y = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), "
          "name = tensor<string, []>(\"y\"), quantized_data = tensor<int8, [2, 2]>([[1, 3], [-2, "
          "4]]), "
          "scale = tensor<fp32, [2]>([0.5, 2]), zero_point = tensor<int8, [2]>([1, -1])]"),
      (std::vector<float>{0, 1, -2, 10}));
}

TEST(ConstantsTest, Fp16DecompressedWeightsHoldFp16Values) {
  // 0x1.998p-4 · 3 and · 7 lie between fp16 numbers: the weight keeps the nearest ones.
  EXPECT_EQ(
      evaluate("ios17",
               "tensor<fp16, [2]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), "
               "name = tensor<string, []>(\"w\"), quantized_data = tensor<int8, [2]>([3, 7]), "
               "scale = tensor<fp16, []>(0x1.998p-4), zero_point = tensor<int8, []>(0)];\n"
               "tensor<string, []> to32 = const()[name = tensor<string, []>(\"to32\"), "
               "val = tensor<string, []>(\"fp32\")];\n"
               "tensor<fp32, [2]> y = cast(dtype = to32, x = w)[name = tensor<string, []>(\"y\")]"),
      (std::vector<float>{0.2998046875f, 0.69970703125f}));
}

TEST(ConstantsTest, BlockwiseShiftScale) {
  EXPECT_EQ(evaluate("ios18",
                     "tensor<fp32, [2, 4]> y = constexpr_blockwise_shift_scale(data = tensor<int8, "
                     "[2, 4]>([[1, 2, 3, 4], [5, 6, 7, 8]]), "
                     "offset = tensor<int8, [2, 2]>([[0, 1], [1, 0]]), "
                     "scale = tensor<fp32, [2, 2]>([[1, 2], [0.5, -1]]))[name = string(\"y\")]"),
            (std::vector<float>{1, 2, 4, 6, 2, 2.5f, -7, -8}));
}

TEST(ConstantsTest, GroupedAndVectorLutToDense) {
  EXPECT_EQ(evaluate("ios18",
                     "tensor<fp32, [4, 2]> y = constexpr_lut_to_dense(indices = tensor<uint2, [4, "
                     "2]>([[0, 1], [2, 3], [3, 2], [1, 0]]), "
                     "lut = tensor<fp32, [2, 1, 4, 1]>([[[[0], [1], [2], [3]]], [[[10], [20], "
                     "[30], [40]]]]))[name = string(\"y\")]"),
            (std::vector<float>{0, 1, 2, 3, 40, 30, 20, 10}));
  // Entry 0 = (1, 2, 3), entry 1 = (4, 5, 6).
  const std::string lut = "lut = tensor<fp32, [1, 1, 2, 3]>([[[[1, 2, 3], [4, 5, 6]]]])";
  EXPECT_EQ(evaluate("ios18",
                     "tensor<fp32, [1, 6]> y = constexpr_lut_to_dense(indices = tensor<uint1, [1, "
                     "2]>([[1, 0]]), " +
                         lut + ", vector_axis = int32(1))[name = string(\"y\")]"),
            (std::vector<float>{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(evaluate("ios18",
                     "tensor<fp32, [6, 1]> y = constexpr_lut_to_dense(indices = tensor<uint1, [2, "
                     "1]>([[1], [0]]), " +
                         lut + ", vector_axis = int32(0))[name = string(\"y\")]"),
            (std::vector<float>{4, 5, 6, 1, 2, 3}));
}

TEST(ConstantsTest, JointSparseCompression) {
  EXPECT_EQ(
      evaluate(
          "ios18",
          "tensor<uint1, [2, 3]> m, tensor<fp32, [3]> v = constexpr_sparse_blockwise_shift_scale("
          "data_mask = tensor<uint1, [2, 3]>([[0, 1, 0], [1, 0, 1]]), "
          "nonzero_data = tensor<int8, [3]>([2, 4, 6]), "
          "scale = tensor<fp32, [1, 1]>([[0.5]]))[name = string(\"sp\")];\n"
          "tensor<fp32, [2, 3]> y = constexpr_sparse_to_dense(mask = m, nonzero_data = v)"
          "[name = string(\"y\")]"),
      (std::vector<float>{0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(
      evaluate(
          "ios18",
          "tensor<uint1, [4]> m, tensor<fp32, [3]> v = constexpr_lut_to_sparse("
          "indices_mask = tensor<uint1, [4]>([1, 0, 1, 1]), "
          "indices_nonzero_data = tensor<uint2, [3]>([3, 0, 2]), "
          "lut = tensor<fp32, [1, 4, 1]>([[[10], [20], [30], [40]]]))[name = string(\"ls\")];\n"
          "tensor<fp32, [4]> y = constexpr_sparse_to_dense(mask = m, nonzero_data = v)"
          "[name = string(\"y\")]"),
      (std::vector<float>{40, 0, 10, 30}));
}

TEST(ConstantsTest, QuantizeRoundsHalfToEvenAndSaturates) {
  EXPECT_EQ(
      evaluate(
          "ios17",
          "tensor<int8, [4]> q = quantize(input = tensor<fp32, [4]>([-1, 0.26, 100, 0.25]), "
          "output_dtype = string(\"int8\"), scale = fp32(0.5), zero_point = int8(1))"
          "[name = string(\"q\")];\n"
          "tensor<fp32, [4]> y = dequantize(input = q, scale = fp32(0.5), zero_point = int8(1))"
          "[name = string(\"y\")]"),
      (std::vector<float>{-1, 0.5f, 63, 0}));
}

TEST(ConstantsTest, MalformedDecompressionIsALoadError) {
  EXPECT_THROW(
      evaluate(
          "ios18",
          "tensor<fp32, [3]> y = constexpr_lut_to_dense(indices = tensor<uint2, [3]>([0, 1, 2]), "
          "lut = tensor<fp32, [1, 2, 1]>([[[1], [2]]]))[name = string(\"y\")]"),
      ModelRuntimeError);
  EXPECT_THROW(
      evaluate(
          "ios16",
          "tensor<fp32, [9]> y = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>([255, 1]), "
          "nonzero_data = tensor<fp32, [3]>([7, 8, 9]), name = tensor<string, []>(\"y\"), "
          "shape = tensor<uint32, [1]>([9])]"),
      ModelRuntimeError);
  // Parameters of the wrong kind are refused, naming the line and the problem, before their
  // storage is read.
  const std::vector<std::pair<std::string, std::string>> wrongKinds{
      {"tensor<fp32, [2, 4]> y = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([[1, "
       "2, 3, 4], [5, 6, 7, 8]]), scale = tensor<int32, [2, 2]>([[1, 2], [3, 4]]))"
       "[name = string(\"y\")]",
       "model.mil:4: constexpr_blockwise_shift_scale: scale must be fp16 or fp32"},
      {"tensor<fp32, [2, 3]> m, tensor<fp32, [3]> y = constexpr_sparse_blockwise_shift_scale("
       "data_mask = tensor<fp32, [2, 3]>([[0, 1, 0], [1, 0, 1]]), nonzero_data = tensor<int8, "
       "[3]>([2, 4, 6]), scale = tensor<fp32, [1, 1]>([[0.5]]))[name = string(\"sp\")]",
       "model.mil:4: constexpr_sparse_blockwise_shift_scale: mask must hold integers"}};
  for (const auto& [statement, expected] : wrongKinds) {
    try {
      evaluate("ios18", statement);
      ADD_FAILURE() << "loaded: " << expected;
    } catch (const ModelRuntimeError& error) {
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::loadFailed);
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace modelruntime
