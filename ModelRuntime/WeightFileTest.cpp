// The weight blob store: header and record checks, every element encoding including sub-byte
// packing, and bounds checks on malformed files.

#include "ModelRuntime/WeightFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "ModelRuntime/Half.h"
#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

// Lets the cases below be written as hex byte literals in the range 0 to 255.
std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) {
    out.push_back(static_cast<std::byte>(v));
  }
  return out;
}

// Elements fill each byte from its lowest bit upward. For example, UInt4 {0x21, 0x43} yields 1, 2,
// 3, 4, low nibble first. In Int4 0xF8, the low nibble 8 is -8 and the high nibble F is -1. UInt3
// {0xDD, 0x01} yields 101=5 and 011=3, then a third value that takes the top two bits of 0xDD and
// bit 0 of 0x01 to make 111=7.
TEST(WeightFileTest, SubBytePackingMatchesTheWorkedExamples) {
  struct Case {
    DType type;
    std::vector<std::byte> bytes;
    std::vector<std::int32_t> values;
  };
  const std::vector<Case> cases{
      {DType::UInt4, bytesOf({0x21, 0x43}), {1, 2, 3, 4}},
      {DType::Int4, bytesOf({0xF8, 0x07, 0x0D}), {-8, -1, 7, 0, -3}},
      {DType::UInt2, bytesOf({0xE4}), {0, 1, 2, 3}},
      {DType::UInt2, bytesOf({0xE4, 0x03}), {0, 1, 2, 3, 3}},
      {DType::UInt3, bytesOf({0xDD, 0x01}), {5, 3, 7}},
      {DType::UInt6, bytesOf({0x7F, 0x00, 0x02}), {63, 1, 32}},
      {DType::UInt1, bytesOf({0x2A}), {0, 1, 0, 1, 0, 1, 0, 0}},
      {DType::Int8, bytesOf({0xFF, 0x80}), {-1, -128}},
      {DType::UInt16, bytesOf({0xFF, 0xFF}), {65535}},
  };
  // Each shape is one-dimensional with one element per expected value. This fixes how many bits
  // are consumed. For example, the second UInt2 case reads 10 bits and leaves the rest of 0x03
  // unused.
  for (const Case& c : cases) {
    const Tensor t =
        decodePacked(c.bytes, c.type, {static_cast<std::int64_t>(c.values.size())}, "test");
    // Integer element types decode into `t.i`, and the type name labels any failing case.
    EXPECT_EQ(t.i, c.values) << dtypeName(c.type);
  }
}

// Values are little-endian. In fp16, 0x3C00 is 1, 0x4000 is 2, 0xB800 is -0.5, 0x7C00 is infinity
// and 0x0001 is 2^-24. In E4M3, 0x7E is 448, the largest finite value, and 0x7F is NaN. In E5M2,
// 0x7C is infinity, so both 8-bit formats are checked at their edges.
TEST(WeightFileTest, FloatEncodings) {
  const Tensor half = decodePacked(
      bytesOf({0x00, 0x3C, 0x00, 0x40, 0x00, 0xB8, 0x00, 0x7C, 0x01, 0x00}), DType::Fp16, {5}, "t");
  EXPECT_EQ(half.f[0], 1.0f);
  EXPECT_EQ(half.f[1], 2.0f);
  EXPECT_EQ(half.f[2], -0.5f);
  EXPECT_TRUE(std::isinf(half.f[3]));
  EXPECT_EQ(half.f[4], std::ldexp(1.0f, -24)) << "smallest subnormal";
  const Tensor bf = decodePacked(bytesOf({0x80, 0x3F}), DType::Bf16, {1}, "t");
  EXPECT_EQ(bf.f[0], 1.0f);
  const Tensor e4m3 = decodePacked(bytesOf({0x7E, 0x7F, 0x01, 0xB8}), DType::Fp8E4M3, {4}, "t");
  EXPECT_EQ(e4m3.f[0], 448.0f);
  EXPECT_TRUE(std::isnan(e4m3.f[1]));
  EXPECT_EQ(e4m3.f[2], std::ldexp(1.0f, -9));
  EXPECT_EQ(e4m3.f[3], -1.0f);
  const Tensor e5m2 = decodePacked(bytesOf({0x3C, 0x7C}), DType::Fp8E5M2, {2}, "t");
  EXPECT_EQ(e5m2.f[0], 1.0f);
  EXPECT_TRUE(std::isinf(e5m2.f[1]));
}

// 65520 lies halfway between 65504 and the next step, 65536, so it rounds to infinity. 1 + 2^-11
// is a tie between 0x3C00 and 0x3C01 and goes to the even 0x3C00. 1 + 3·2^-11 is a tie between
// 0x3C01 and 0x3C02 and goes to 0x3C02. Only the exponent bits are checked for NaN.
TEST(WeightFileTest, HalfConversionRoundsToNearestEven) {
  EXPECT_EQ(floatToHalf(1.0f), 0x3C00);
  EXPECT_EQ(floatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(floatToHalf(65520.0f), 0x7C00) << "rounds up to infinity";
  EXPECT_EQ(floatToHalf(1.00048828125f), 0x3C00) << "tie goes to even";
  EXPECT_EQ(floatToHalf(1.00146484375f), 0x3C02) << "tie goes to even";
  EXPECT_EQ(floatToHalf(1e-45f), 0x0000) << "underflows to zero";
  EXPECT_EQ(floatToHalf(-std::ldexp(1.0f, -24)), 0x8001);
  EXPECT_EQ(floatToHalf(std::nanf("")) & 0x7C00, 0x7C00);
}

// Writes the reference two-blob file: fp16 [1, 2, -0.5] at 64 and int4 [5] at 192.
std::string writeTwoBlobFile(const TestFolder& folder, std::vector<std::uint8_t>& bytes) {
  // The layout is a 64-byte header at 0, record one at 64 with 6 data bytes at 128, and record two
  // at 192 with 3 data bytes at 256. The file is 262 bytes, leaving slack after the last blob.
  bytes.assign(262, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(&bytes[at], &v, 8); };
  // Header: the count of 2 goes at byte 0 and the version, 2, at byte 4.
  put32(0, 2);
  put32(4, 2);
  put32(64, 0xDEADBEEF);
  // The record's fields are the type code (1, paired with fp16 by this test), the data size of 6
  // bytes for three halves, and the data offset 128.
  put32(68, 1);
  put64(72, 6);
  put64(80, 128);
  const std::uint8_t half[] = {0x00, 0x3C, 0x00, 0x40, 0x00, 0xB8};
  std::memcpy(&bytes[128], half, 6);
  put32(192, 0xDEADBEEF);
  // Type code 8 is read as Int4. Three bytes hold 24 bits, five int4 values use 20, and the 4
  // written at 216 is the 4 leftover padding bits.
  put32(196, 8);
  put64(200, 3);
  put64(208, 256);
  put64(216, 4);
  const std::uint8_t int4[] = {0xF8, 0x07, 0x0D};
  std::memcpy(&bytes[256], int4, 3);
  const std::string path = folder.file("weight.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The second blob decodes to 5 values from 3 bytes, which matches the padding-bit count written
// into its record.
TEST(WeightFileTest, ReadsRecordsByMetadataOffset) {
  TestFolder folder;
  std::vector<std::uint8_t> bytes;
  const WeightFile file(writeTwoBlobFile(folder, bytes));
  EXPECT_EQ(file.blobCount(), 2u);
  EXPECT_EQ(file.read(64, DType::Fp16, {3}).f, (std::vector<float>{1, 2, -0.5f}));
  EXPECT_EQ(file.read(192, DType::Int4, {5}).i, (std::vector<std::int32_t>{-8, -1, 7, 0, -3}));
}

// Offset 128 is blob data, not a record, so its sentinel check fails. Fp32 and Bool do not match
// the fp16 type code. Shape {4} would need 8 bytes where the record holds 6. Offsets 1<<20 and 250
// leave no room for a 64-byte record in 262 bytes. Offset 0 is expected to fail the same way.
TEST(WeightFileTest, RejectsMalformedReferencesWithoutReadingOutOfBounds) {
  TestFolder folder;
  std::vector<std::uint8_t> bytes;
  const WeightFile file(writeTwoBlobFile(folder, bytes));
  const std::vector<std::tuple<std::uint64_t, DType, Shape, std::string>> cases{
      {128, DType::Fp16, {3}, "bad blob sentinel"},
      {64, DType::Fp32, {3}, "does not match declared fp32"},
      {64, DType::Fp16, {4}, "does not match the declared shape"},
      {1u << 20, DType::Fp16, {3}, "outside the file"},
      {250, DType::Fp16, {3}, "outside the file"},
      {0, DType::Fp16, {3}, "outside the file"},
      {64, DType::Bool, {3}, "does not match declared bool"},
  };
  // Every case must throw a ModelRuntimeError whose message contains the expected text. A read
  // that returns is itself recorded as a failure.
  for (const auto& [offset, type, shape, expected] : cases) {
    try {
      file.read(offset, type, shape);
      ADD_FAILURE() << "read " << expected;
    } catch (const ModelRuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
  // A record whose data offset points past the end.
  std::uint64_t farAway = 1u << 30;
  // Bytes 80 to 87 are the first record's data offset. Only that field changes, so the failure
  // comes from the data bounds check.
  std::memcpy(&bytes[80], &farAway, 8);
  const std::string path = folder.file("bad.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_THROW(WeightFile(path).read(64, DType::Fp16, {3}), ModelRuntimeError);
  // Wrong version and a truncated header.
  bytes[4] = 3;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_THROW(WeightFile{path}, ModelRuntimeError);
  // A 5-byte file is shorter than the 64-byte header.
  std::ofstream(path, std::ios::binary).write("\x01\0\0\0\x02", 5);
  EXPECT_THROW(WeightFile{path}, ModelRuntimeError);
}

}  // namespace
}  // namespace modelruntime
