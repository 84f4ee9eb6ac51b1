// List operators in whole programs: a while_loop that fills a list and gathers it, value
// semantics of writes, elements never written, and the errors of bad indices, shapes and types.

#include <gtest/gtest.h>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/Testing/ModelFolderWriter.h"
#include "ModelRuntime/Testing/TestFolder.h"

namespace modelruntime {
namespace {

using Version = ModelFolderWriter::TextVersion;
using Shape64 = std::vector<std::int64_t>;

// An empty vector gives shape [0], which the tests use for an empty order.
MultiArray intArray(const std::vector<std::int32_t>& values) {
  MultiArray array({static_cast<std::int64_t>(values.size())}, ElementType::Int32);
  array.assignInts(values);
  return array;
}

// Writes the program into the test folder and loads it, so load-time errors come out of this call
// as exceptions.
std::unique_ptr<Model> loadWritten(const ModelFolderWriter& writer, const TestFolder& folder) {
  const std::string path = folder.file("lists.mlmodelc");
  writer.write(path);
  return Model::load(path);
}

// The message of the prediction error `run` raises, or a failure when it raises none.
template <typename Run>
std::string predictionError(Run run) {
  // Any other exception type escapes the test. A ModelRuntimeError with the wrong code is
  // recorded, but its message is still returned.
  try {
    run();
  } catch (const ModelRuntimeError& error) {
    EXPECT_EQ(error.code(), ModelRuntimeErrorCase::predictionFailed) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// rows[i] = (i + 1) * x for i < n, written by a while_loop into a list that starts empty; then
// the rows in `order`, the list length and the last row.
ModelFolderWriter loopProgram(Version version) {
  // n and order are runtime inputs, so the loop count and the gathered rows are known only at
  // prediction.
  ModelFolderWriter w(version, "ios17");
  w.input("n", "int32", {1});
  w.input("order", "int32", {-1});
  w.input("x", "fp32", {3});
  const std::string list = ModelFolderWriter::listType("fp32", {3});
  w.constantInts("zero", "int32", {1}, {0});
  w.constantInts("one", "int32", {1}, {1});
  w.constantInts("empty", "int32", {}, {0});
  w.constantInts("three", "int32", {}, {3});
  w.constantInts("grows", "bool", {}, {1});
  w.constantString("float", "fp32");
  // The list starts empty and dynamic with elem_shape [3], so its element shape is known even
  // before any write.
  w.op("make_list", {{"ls0", list, {}}},
       {{"dtype", "float"},
        {"dynamic_length", "grows"},
        {"elem_shape", std::vector<std::string>{"three"}},
        {"init_length", "empty"}});
  // The condition block receives the loop vars (index, list, accumulator) and continues while the
  // index is below n.
  w.beginBlock({{"i_c", "int32", {1}}, {"ls_c", list, {}}, {"acc_c", "fp32", {3}}});
  w.op("less", {{"keep", "bool", {1}}}, {{"x", "i_c"}, {"y", "n"}});
  w.endBlock({"keep"});
  // The body writes acc at index i before adding x, and acc starts at x, so row i is (i + 1) * x;
  // for n = 4 the rows are x, 2x, 3x, 4x.
  w.beginBlock({{"i_b", "int32", {1}}, {"ls_b", list, {}}, {"acc_b", "fp32", {3}}});
  w.op("list_write", {{"ls_n", list, {}}}, {{"index", "i_b"}, {"ls", "ls_b"}, {"value", "acc_b"}});
  w.op("add", {{"acc_n", "fp32", {3}}}, {{"x", "acc_b"}, {"y", "x"}});
  w.op("add", {{"i_n", "int32", {1}}}, {{"x", "i_b"}, {"y", "one"}});
  w.endBlock({"i_n", "ls_n", "acc_n"});
  // The loop vars start as zero, the empty list and x; the outputs are their values after the last
  // iteration.
  w.control("while_loop", {{"i_out", "int32", {1}}, {"ls_out", list, {}}, {"acc_out", "fp32", {3}}},
            {{"loop_vars", std::vector<std::string>{"zero", "ls0", "x"}}});
  w.op("list_length", {{"length", "int32", {}}}, {{"ls", "ls_out"}});
  w.op("list_gather", {{"rows", "fp32", {-1, 3}}}, {{"indices", "order"}, {"ls", "ls_out"}});
  // last = i_out - 1 indexes the final row, so row is n * x; with n = 0, last is -1.
  w.op("sub", {{"last", "int32", {1}}}, {{"x", "i_out"}, {"y", "one"}});
  w.op("list_read", {{"row", "fp32", {3}}}, {{"index", "last"}, {"ls", "ls_out"}});
  w.output("rows");
  w.output("length");
  w.output("row");
  return w;
}

TEST(ListsTest, WhileLoopFillsAListThatIsGatheredAfterIt) {
  const std::vector<float> x{0.5f, -2, 3.25f};
  struct Case {
    std::int32_t n;
    std::vector<std::int32_t> order;
  };
  // The same model runs every case in turn, so lists left from one prediction must not leak
  // into the next.
  const std::vector<Case> cases{{4, {3, 0, 2, 1, 3}}, {1, {0}}, {7, {6, 5, 0}}, {4, {}}};
  // Both text versions must give the same results from the same program.
  for (Version version : {Version::v1_0, Version::v1_3}) {
    TestFolder folder;
    auto model = loadWritten(loopProgram(version), folder);
    for (const Case& c : cases) {
      const auto out = model->predict({{"n", intArray({c.n})},
                                       {"order", intArray(c.order)},
                                       {"x", MultiArray::fromFloats({3}, x)}});
      std::vector<float> rows;
      // Expected rows follow order, including repeats; order [3, 0] gives 4x and then x.
      for (std::int32_t index : c.order) {
        for (float v : x) {
          rows.push_back(static_cast<float>(index + 1) * v);
        }
      }
      const std::string label = "n " + std::to_string(c.n);
      EXPECT_EQ(out.at("rows").shape(), (Shape64{static_cast<std::int64_t>(c.order.size()), 3}))
          << label;
      EXPECT_EQ(out.at("rows").toFloats(), rows) << label;
      EXPECT_EQ(out.at("length").intAt(0), c.n) << label;
      // The final row is written on iteration n - 1, so it equals n * x.
      const float last = static_cast<float>(c.n);
      EXPECT_EQ(out.at("row").toFloats(),
                (std::vector<float>{last * x[0], last * x[1], last * x[2]}))
          << label;
    }
    // No iteration leaves the list empty: reading its last element is an error, and the model
    // still runs afterwards.
    const std::string message = predictionError([&] {
      model->predict(
          {{"n", intArray({0})}, {"order", intArray({})}, {"x", MultiArray::fromFloats({3}, x)}});
    });
    EXPECT_NE(message.find("list_read"), std::string::npos) << message;
    EXPECT_NE(message.find("out of range"), std::string::npos) << message;
    // With n = 2 and order [1], the gathered row is 2x, which shows the failed prediction left
    // nothing behind.
    EXPECT_EQ(model
                  ->predict({{"n", intArray({2})},
                             {"order", intArray({1})},
                             {"x", MultiArray::fromFloats({3}, x)}})
                  .at("rows")
                  .toFloats(),
              (std::vector<float>{2 * x[0], 2 * x[1], 2 * x[2]}));
  }
}

// A fixed-length list of three [2] elements (elem_shape as one integer tensor) and writes and a
// scatter that each start from an earlier list.
ModelFolderWriter valueSemanticsProgram() {
  // l2 and l3 both branch from l1, so if a write changed its input list, g1 would show b.
  ModelFolderWriter w;
  w.input("a", "fp32", {2});
  w.input("at", "int32", {});
  w.input("b", "fp32", {2});
  w.input("rows", "fp32", {3, 2});
  const std::string list = ModelFolderWriter::listType("fp32", {2}, 3);
  w.constantInts("length", "int32", {}, {3});
  w.constantInts("fixed", "bool", {}, {0});
  // Here elem_shape is a constant 1-D int32 tensor, the form parseElementShape reads whole.
  w.constantInts("shape", "int32", {1}, {2});
  w.constantInts("first", "int32", {}, {0});
  w.constantInts("all", "int32", {3}, {0, 1, 2});
  w.constantInts("back", "int32", {2}, {2, 0});
  // The repeated index 1 checks that the later row wins.
  w.constantInts("spots", "int32", {3}, {1, 1, 0});
  w.op("make_list", {{"ls0", list, {}}},
       {{"dynamic_length", "fixed"}, {"elem_shape", "shape"}, {"init_length", "length"}});
  w.op("list_write", {{"l1", list, {}}}, {{"index", "first"}, {"ls", "ls0"}, {"value", "a"}});
  w.op("list_write", {{"l2", list, {}}}, {{"index", "first"}, {"ls", "l1"}, {"value", "b"}});
  // at is 2 in the main runs, so l3 is [a, unwritten, b], and g3 gathers slots 2 and 0 as [b, a].
  w.op("list_write", {{"l3", list, {}}}, {{"index", "at"}, {"ls", "l1"}, {"value", "b"}});
  // The scatter sets slot 1 to row 1 and slot 0 to row 2 and keeps b in slot 2, giving [30, 31,
  // 20, 21, -3, 4].
  w.op("list_scatter", {{"l4", list, {}}}, {{"indices", "spots"}, {"ls", "l3"}, {"value", "rows"}});
  w.op("list_gather", {{"g1", "fp32", {3, 2}}}, {{"indices", "all"}, {"ls", "l1"}});
  w.op("list_gather", {{"g2", "fp32", {3, 2}}}, {{"indices", "all"}, {"ls", "l2"}});
  w.op("list_gather", {{"g3", "fp32", {2, 2}}}, {{"indices", "back"}, {"ls", "l3"}});
  w.op("list_gather", {{"g4", "fp32", {3, 2}}}, {{"indices", "all"}, {"ls", "l4"}});
  // Uses the one-element output form [1] of list_length.
  w.op("list_length", {{"n0", "int32", {1}}}, {{"ls", "ls0"}});
  for (const char* name : {"g1", "g2", "g3", "g4", "n0"}) {
    w.output(name);
  }
  return w;
}

TEST(ListsTest, WritesMakeNewListsAndUnwrittenElementsReadAsZeros) {
  TestFolder folder;
  auto model = loadWritten(valueSemanticsProgram(), folder);
  const std::vector<float> a{1, 2}, b{-3, 4}, rows{10, 11, 20, 21, 30, 31};
  MultiArray at({}, ElementType::Int32);
  at.assignInts(std::vector<std::int32_t>{2});
  const NamedArrays inputs{{"a", MultiArray::fromFloats({2}, a)},
                           {"at", at},
                           {"b", MultiArray::fromFloats({2}, b)},
                           {"rows", MultiArray::fromFloats({3, 2}, rows)}};
  // A second run checks that buffers and lists reused between predictions give the same results.
  for (int run = 0; run < 2; ++run) {
    const auto out = model->predict(inputs);
    EXPECT_EQ(out.at("g1").toFloats(), (std::vector<float>{1, 2, 0, 0, 0, 0}))
        << "writing l2 and l3 leaves l1 as it was";
    EXPECT_EQ(out.at("g2").toFloats(), (std::vector<float>{-3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(out.at("g3").toFloats(), (std::vector<float>{-3, 4, 1, 2}));
    EXPECT_EQ(out.at("g4").toFloats(), (std::vector<float>{30, 31, 20, 21, -3, 4}))
        << "a repeated scatter index keeps the last row";
    EXPECT_EQ(out.at("n0").toFloats(), (std::vector<float>{3}));
  }
  NamedArrays beyond = inputs;
  // Index 3 on the fixed length-3 list makes list_write fail instead of growing the list.
  beyond.at("at").assignInts(std::vector<std::int32_t>{3});
  const std::string message = predictionError([&] { model->predict(beyond); });
  EXPECT_NE(message.find("list_write"), std::string::npos) << message;
  EXPECT_NE(message.find("fixed length 3"), std::string::npos) << message;
}

// make_list with a symbolic first dimension, one write at `widx` and a read at `ridx`.
ModelFolderWriter symbolicShapeProgram() {
  // No dynamic_length is given, so the list is dynamic and starts with two unwritten elements of
  // shape [-1, 3].
  ModelFolderWriter w;
  w.input("ridx", "int32", {1});
  w.input("v", "fp32", {-1, -1});
  w.input("widx", "int32", {1});
  const std::string list = ModelFolderWriter::listType("fp32", {-1, 3});
  w.constantInts("two", "int32", {}, {2});
  w.constantInts("three", "int32", {}, {3});
  w.constantString("symbol", "s0");
  w.op("make_list", {{"ls0", list, {}}},
       {{"elem_shape", std::vector<std::string>{"symbol", "three"}}, {"init_length", "two"}});
  w.op("list_write", {{"l1", list, {}}}, {{"index", "widx"}, {"ls", "ls0"}, {"value", "v"}});
  w.op("list_read", {{"y", "fp32", {-1, 3}}}, {{"index", "ridx"}, {"ls", "l1"}});
  w.output("y");
  return w;
}

TEST(ListsTest, FirstWriteFixesTheElementShapeAndBadAccessesFailByName) {
  TestFolder folder;
  auto model = loadWritten(symbolicShapeProgram(), folder);
  struct Case {
    std::int32_t widx;
    Shape64 vShape;
    std::int32_t ridx;
    std::string op;  // empty: the read succeeds
    std::string error;
  };
  // Each case writes v at widx and then reads ridx. With 1 << 21, the index passes the
  // fixed-length check on this dynamic list and then exceeds the limit of 2^20.
  const std::vector<Case> cases{
      {0, {2, 3}, 0, "", ""},
      {0, {2, 3}, 1, "", ""},  // zeros of the shape the write fixed
      {3, {1, 3}, 2, "", ""},  // the dynamic list grew to four elements
      {3, {1, 3}, 4, "list_read", "index 4 is out of range for a list of length 4"},
      {0, {2, 4}, 0, "list_write", "element shape [2, 4] differs from the list's [-1, 3]"},
      {-1, {2, 3}, 0, "list_write", "negative index -1"},
      {1 << 21, {2, 3}, 0, "list_write", "index 2097152 exceeds the list length limit"},
      {0, {2, 3}, -1, "list_read", "index -1 is out of range"},
  };
  for (const Case& c : cases) {
    // The element count of v is the product of its dims, e.g. 2 * 3 = 6.
    std::int64_t count = 1;
    for (std::int64_t d : c.vShape) {
      count *= d;
    }
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < v.size(); ++k) {
      v[k] = static_cast<float>(k) + 0.5f;
    }
    MultiArray vArray(c.vShape, ElementType::Float32);
    vArray.assignFloats(v);
    const NamedArrays inputs{
        {"ridx", intArray({c.ridx})}, {"v", vArray}, {"widx", intArray({c.widx})}};
    const std::string label = std::to_string(c.widx) + " " + std::to_string(c.ridx);
    if (!c.op.empty()) {
      const std::string message = predictionError([&] { model->predict(inputs); });
      // A runtime error names the op followed by its location in model.mil; this is checked before
      // the message text.
      EXPECT_NE(message.find(c.op + " (model.mil:"), std::string::npos) << label << ": " << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << label << ": " << message;
      continue;
    }
    const auto y = model->predict(inputs).at("y");
    EXPECT_EQ(y.shape(), (Shape64{c.vShape[0], 3})) << label;
    // Reading the written slot gives v back. Any other readable slot gives zeros of the written
    // shape, which has v's size.
    EXPECT_EQ(y.toFloats(), c.ridx == c.widx ? v : std::vector<float>(v.size(), 0.0f)) << label;
  }
}

TEST(ListsTest, ReadingBeforeAnyWriteNeedsAKnownElementShape) {
  // elem_shape [s0, 3] leaves the first dim symbolic, so a read before any write fails; [3, 3] is
  // fully known, so the read gives nine zeros.
  for (bool symbolic : {true, false}) {
    ModelFolderWriter w;
    w.input("ridx", "int32", {1});
    w.constantInts("three", "int32", {}, {3});
    w.constantString("symbol", "s0");
    const std::vector<std::string> shape{symbolic ? "symbol" : "three", "three"};
    w.op("make_list", {{"ls0", ModelFolderWriter::listType("fp32", {-1, 3}), {}}},
         {{"elem_shape", shape}, {"init_length", "three"}});
    w.op("list_read", {{"y", "fp32", {-1, 3}}}, {{"index", "ridx"}, {"ls", "ls0"}});
    w.output("y");
    TestFolder folder;
    auto model = loadWritten(w, folder);
    if (symbolic) {
      const std::string message = predictionError([&] {
        model->predict({{"ridx", intArray({1})}});
      });
      EXPECT_NE(message.find("list_read (model.mil:"), std::string::npos) << message;
      EXPECT_NE(message.find("no element was written"), std::string::npos) << message;
    } else {
      const auto y = model->predict({{"ridx", intArray({1})}}).at("y");
      EXPECT_EQ(y.shape(), (Shape64{3, 3}));
      EXPECT_EQ(y.toFloats(), std::vector<float>(9, 0.0f));
    }
  }
}

// Programs the loader refuses, each with a piece of its message.
TEST(ListsTest, MisusedListsAreLoadErrors) {
  struct Case {
    const char* label;
    void (*build)(ModelFolderWriter&);
    std::string error;
  };
  // Static, so the capture-less lambdas below can use it and still convert to function pointers.
  static const std::string kList = ModelFolderWriter::listType("fp32", {2});
  const std::vector<Case> cases{
      {"a tensor read as a list",
       [](ModelFolderWriter& w) {
         w.op("list_read", {{"y", "fp32", {2}}}, {{"index", "zero"}, {"ls", "x"}});
         w.output("y");
       },
       "list_read: 'ls' must be a list"},
      {"a list as the program output",
       [](ModelFolderWriter& w) {
         w.op("make_list", {{"ls", kList, {}}}, {});
         w.output("ls");
       },
       "output 'ls' is not a tensor"},
      {"an element type lists do not hold",
       [](ModelFolderWriter& w) {
         w.constantString("wide", "fp64");
         w.op("make_list", {{"ls", kList, {}}}, {{"dtype", "wide"}});
         w.op("list_length", {{"y", "int32", {}}}, {{"ls", "ls"}});
         w.output("y");
       },
       "make_list: unsupported element type 'fp64'"},
      {"a float element shape",
       [](ModelFolderWriter& w) {
         // An fp32 elem_shape item fails the integer check in parseElementShape.
         w.constant("half", "fp32", {}, {0.5f});
         w.op("make_list", {{"ls", kList, {}}}, {{"elem_shape", std::vector<std::string>{"half"}}});
         w.op("list_length", {{"y", "int32", {}}}, {{"ls", "ls"}});
         w.output("y");
       },
       "elem_shape items must be integers or strings"},
      // Everything constant folds at load, so a bad write is found there.
      {"an int32 element in a float list",
       [](ModelFolderWriter& w) {
         w.constantInts("pair", "int32", {2}, {1, 2});
         w.op("make_list", {{"ls", kList, {}}}, {});
         w.op("list_write", {{"l1", kList, {}}},
              {{"index", "zero"}, {"ls", "ls"}, {"value", "pair"}});
         w.op("list_length", {{"y", "int32", {}}}, {{"ls", "l1"}});
         w.output("y");
       },
       "list_write: element type int32 differs from the list's fp32"},
  };
  // Each case adds its ops to a base with input x and the int32 constant zero, which several of
  // the builds refer to.
  for (const Case& c : cases) {
    ModelFolderWriter w;
    w.input("x", "fp32", {2});
    w.constantInts("zero", "int32", {}, {0});
    c.build(w);
    TestFolder folder;
    try {
      loadWritten(w, folder);
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const ModelRuntimeError& error) {
      // Load refusals use loadFailed, distinct from the predictionFailed code of runtime errors.
      EXPECT_EQ(error.code(), ModelRuntimeErrorCase::loadFailed) << c.label;
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
          << c.label << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace modelruntime
