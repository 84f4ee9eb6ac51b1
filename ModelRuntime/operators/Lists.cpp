/*
 * Implements the six list operators as parse and kernel pairs registered in one table, plus a
 * check that a computed value matches a declared list type. Each parse function runs at load: it
 * checks that the node's inputs and outputs are lists or tensors as required, and it builds the
 * attributes its kernel reads. Each kernel runs per prediction on runtime values whose `list`
 * pointer holds a TensorList. Writing kernels first validate everything against the input list.
 * They then take the output's list through writableList, copy the input's element pointers into it
 * and store new elements, so the input list keeps its contents. Reads go through elementShapeOf
 * and copyElement, which turn unwritten (null) elements into zeros.
 */
#include "ModelRuntime/operators/Lists.h"

#include <algorithm>
#include <array>

#include "ModelRuntime/ModelRuntimeError.h"

namespace modelruntime {

namespace {

// A list holds at most this many elements: far above what converted loops make, and a wild
// index fails here instead of exhausting memory.
constexpr std::int64_t kMaxListLength = std::int64_t{1} << 20;

// The element types make_list accepts; parseMakeList rejects any other dtype name, e.g. fp64, at
// load. copyElement moves an element through the float storage when the tensor isFloat and through
// the int32 storage otherwise.
constexpr std::array<DType, 8> kElementTypes = {DType::Fp16,  DType::Fp32,  DType::Int32,
                                                DType::Bool,  DType::Int8,  DType::UInt8,
                                                DType::Int16, DType::UInt16};

// Filled by parseMakeList and copied into each new list by makeListKernel; dynamicLength false
// makes writes past the initial length fail in requireWritable.
struct MakeListAttributes : Attributes {
  DType dtype = DType::Fp32;
  std::optional<Shape> elementShape;
  bool dynamicLength = true;
};

// Lets listLengthKernel size its output from a shape chosen at load, without looking at the
// declared type again.
struct ListLengthAttributes : Attributes {
  Shape shape;  // rank 0 or [1], as declared
};

// Load-time type check shared by the parse functions; `what` starts the message, e.g. "'ls' must
// be a list".
void requireList(NodeBuilder& node, const TypeSpec& type, const std::string& what) {
  if (type.kind != TypeSpec::Kind::List) {
    node.fail(what + " must be a list");
  }
}

// elem_shape: a tuple of constant integers and strings (a string names a symbolic dimension),
// or one constant 1-D integer tensor.
std::optional<Shape> parseElementShape(const NodeBuilder& node) {
  // Without elem_shape, the list's element shape stays unknown until the first write.
  if (!node.has("elem_shape")) {
    return std::nullopt;
  }
  Shape shape;
  const Tensor* whole = node.constantOrNull("elem_shape");
  // A single constant 1-D integer tensor, e.g. [2], gives its values directly as dims; anything
  // else is read as a tuple.
  if (whole && whole->shape.size() == 1 && !whole->isFloat() && whole->dtype != DType::String) {
    for (std::int64_t d : whole->ints()) {
      shape.push_back(d);
    }
  } else {
    for (const Tensor* item : node.tupleConstants("elem_shape", true)) {
      if (item->isFloat()) {
        node.fail("elem_shape items must be integers or strings");
      }
      // A string item becomes -1 and an integer item contributes its first value, so the tuple
      // {"s0", three} gives [-1, 3].
      shape.push_back(item->dtype == DType::String ? -1 : item->intAt(0));
    }
  }
  // -1 is the only negative allowed, because it marks a symbolic dimension; -2 or below fails at
  // load.
  for (std::int64_t d : shape) {
    if (d < -1) {
      node.fail("elem_shape has a negative dimension");
    }
  }
  return shape;
}

std::unique_ptr<Attributes> parseMakeList(NodeBuilder& node) {
  // makeListKernel treats an absent init_length value as length 1.
  node.input("init_length", false);
  requireList(node, node.outputType(0), "the output");
  auto a = std::make_unique<MakeListAttributes>();
  // The name defaults to fp32. A name dtypeFromName does not know and a known type outside
  // kElementTypes both fail with the same message.
  const std::string dtype = node.stringParam("dtype", "fp32");
  const auto type = dtypeFromName(dtype);
  if (!type ||
      std::find(kElementTypes.begin(), kElementTypes.end(), *type) == kElementTypes.end()) {
    node.fail("unsupported element type '" + dtype + "'");
  }
  a->dtype = *type;
  a->elementShape = parseElementShape(node);
  // Lists are dynamic unless dynamic_length is given as false.
  a->dynamicLength = node.boolParam("dynamic_length", true);
  return a;
}

std::unique_ptr<Attributes> parseListLength(NodeBuilder& node) {
  requireList(node, node.typeOf("ls"), "'ls'");
  node.input("ls");
  auto a = std::make_unique<ListLengthAttributes>();
  // Only the declared output rank matters: rank 0 keeps the shape empty, rank 1 makes it [1], and
  // any higher rank fails.
  const std::size_t rank = node.outputType(0).dims.size();
  if (rank > 1) {
    node.fail("the length is a scalar or a one-element tensor");
  }
  if (rank == 1) {
    a->shape.push_back(1);
  }
  return a;
}

// list_read, list_write, list_gather and list_scatter: the list, then the named inputs in order.
template <std::size_t N>
std::unique_ptr<Attributes> parseListAccess(NodeBuilder& node,
                                            const std::array<const char*, N>& names,
                                            bool makesList) {
  // The list type is checked before the input is bound, so a tensor passed as 'ls' fails with
  // "'ls' must be a list".
  requireList(node, node.typeOf("ls"), "'ls'");
  node.input("ls");
  for (const char* name : names) {
    // Only 'value' gets the tensor check here; index and indices are checked for an integer type
    // by the kernels.
    if (std::string_view(name) == "value" && node.typeOf(name).kind != TypeSpec::Kind::Tensor) {
      node.fail("'value' must be a tensor");
    }
    node.input(name);
  }
  // list_write and list_scatter produce a list and must declare one; list_read and list_gather
  // produce tensors.
  if (makesList) {
    requireList(node, node.outputType(0), "the output");
  }
  return std::make_unique<NoAttributes>();
}

std::unique_ptr<Attributes> parseListRead(NodeBuilder& node) {
  return parseListAccess(node, std::to_array({"index"}), false);
}

std::unique_ptr<Attributes> parseListWrite(NodeBuilder& node) {
  return parseListAccess(node, std::to_array({"index", "value"}), true);
}

std::unique_ptr<Attributes> parseListGather(NodeBuilder& node) {
  return parseListAccess(node, std::to_array({"indices"}), false);
}

std::unique_ptr<Attributes> parseListScatter(NodeBuilder& node) {
  return parseListAccess(node, std::to_array({"indices", "value"}), true);
}

// Runtime counterpart of requireList: a value whose list pointer is null fails the prediction,
// naming the op.
const TensorList& listOf(const Tensor& value, std::string_view op) {
  if (!value.list) {
    kernelFail(op, "'ls' is not a list");
  }
  return *value.list;
}

std::int64_t lengthOf(const TensorList& list) {
  return static_cast<std::int64_t>(list.items.size());
}

// Accepts any dtype that is neither float nor string; the kernels then read its data from the
// int32 storage.
void requireIntegers(const Tensor& t, std::string_view op, const char* what) {
  if (t.isFloat() || t.dtype == DType::String) {
    kernelFail(op, std::string(what) + " must be integers");
  }
}

// A scalar and a one-element tensor both qualify, e.g. shape [] or [1]; a two-element index fails.
std::int64_t indexOf(const Tensor& index, std::string_view op) {
  requireIntegers(index, op, "index");
  if (index.count() != 1) {
    kernelFail(op, "index must be a single value");
  }
  return index.i[0];
}

// The list `out` will hold, emptied. The buffer's earlier list is reused when no other value
// holds it, so its capacity carries over to the next prediction.
TensorList& writableList(Tensor& out) {
  // A use_count of 1 means only this output holds the list, so changing it in place is invisible
  // elsewhere. If another value still shares it, a new list is made so that value keeps its
  // contents. Callers overwrite every field of the returned list.
  if (!out.list || out.list.use_count() != 1) {
    out.list = std::make_shared<TensorList>();
  }
  // A list value carries no tensor data, so its shape and both storages are cleared.
  out.shape = Shape{};
  out.f.clear();
  out.i.clear();
  return *out.list;
}

// Readable indices run from 0 to length - 1; e.g. index 4 on a list of length 4 fails, and the
// message names both numbers.
void requireReadable(const TensorList& list, std::int64_t index, std::string_view op) {
  if (index < 0 || index >= lengthOf(list)) {
    kernelFail(op, "index " + std::to_string(index) + " is out of range for a list of length " +
                       std::to_string(lengthOf(list)));
  }
}

// A written index of a fixed-length list must lie inside it; a dynamic list grows up to it.
void requireWritable(const TensorList& list, std::int64_t index, std::string_view op) {
  // The checks run in this order: negative, past a fixed length, then past the limit. On a dynamic
  // list, an index of 2^20 or more therefore fails even though smaller ones grow the list.
  if (index < 0) {
    kernelFail(op, "negative index " + std::to_string(index));
  }
  if (index >= lengthOf(list) && !list.dynamicLength) {
    kernelFail(op, "index " + std::to_string(index) + " is beyond the fixed length " +
                       std::to_string(lengthOf(list)));
  }
  if (index >= kMaxListLength) {
    kernelFail(op, "index " + std::to_string(index) + " exceeds the list length limit");
  }
}

// Compares the dtype exactly and the shape dim by dim with the list's elementShape, where -1
// matches any size; an unknown elementShape accepts any shape. Against [-1, 3], [2, 3] fits and
// [2, 4] fails at k = 1.
void requireElement(const TensorList& list, DType dtype, const Shape& shape, std::string_view op) {
  if (dtype != list.dtype) {
    kernelFail(op, "element type " + std::string(dtypeName(dtype)) + " differs from the list's " +
                       std::string(dtypeName(list.dtype)));
  }
  // A rank mismatch fails before any dimension is compared.
  bool fits = !list.elementShape || list.elementShape->size() == shape.size();
  for (std::size_t k = 0; fits && k < shape.size(); ++k) {
    fits = (*list.elementShape)[k] < 0 || (*list.elementShape)[k] == shape[k];
  }
  if (!fits) {
    kernelFail(op, "element shape " + shapeText(shape) + " differs from the list's " +
                       shapeText(*list.elementShape));
  }
}

// Stores `element` at `index`, growing a dynamic list; every later element must have its shape.
void store(TensorList& list, std::int64_t index, std::shared_ptr<const Tensor> element) {
  // Growing leaves the new slots before `index` null, so they read as zeros; writing index 3 into
  // a length-2 list gives length 4 with slot 2 unwritten.
  if (index >= lengthOf(list)) {
    list.items.resize(static_cast<std::size_t>(index) + 1);
  }
  // The stored element's concrete shape replaces any -1 dims, so requireElement then makes later
  // writes match it exactly.
  list.elementShape = element->shape;
  list.items[static_cast<std::size_t>(index)] = std::move(element);
}

// The shape every element has. Elements never written read as zeros of that shape, which is
// known once elem_shape names every dimension or any element was written; otherwise reading
// one is an error.
const Shape& elementShapeOf(const TensorList& list, std::string_view op) {
  // Known means present with every dim non-negative; any store makes it concrete.
  const bool known =
      list.elementShape && std::all_of(list.elementShape->begin(), list.elementShape->end(),
                                       [](std::int64_t d) { return d >= 0; });
  if (!known) {
    kernelFail(op, "no element was written and elem_shape leaves the element shape open");
  }
  return *list.elementShape;
}

// Copies element `index` (zeros if never written) to `out` from element offset `at` on.
void copyElement(const TensorList& list, std::int64_t index, Tensor& out, std::size_t at,
                 std::size_t count) {
  // The caller has already checked `index` and sized `out`; `count` is the element size from
  // elementShapeOf, which every stored element matches.
  const Tensor* item = list.items[static_cast<std::size_t>(index)].get();
  if (out.isFloat()) {
    float* to = out.f.data() + at;
    item ? std::copy_n(item->f.begin(), count, to) : std::fill_n(to, count, 0.0f);
  } else {
    std::int32_t* to = out.i.data() + at;
    item ? std::copy_n(item->i.begin(), count, to) : std::fill_n(to, count, 0);
  }
}

void makeListKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  // Built by parseMakeList for this node.
  const auto& a = static_cast<const MakeListAttributes&>(attributes);
  // A present init_length goes through indexOf, so it must be a single integer; an absent one
  // gives one element.
  const std::int64_t length = in[0] ? indexOf(*in[0], "make_list") : 1;
  if (length < 0 || length > kMaxListLength) {
    kernelFail("make_list", "init_length " + std::to_string(length) + " is out of range");
  }
  TensorList& list = writableList(*out[0]);
  list.dtype = a.dtype;
  list.elementShape = a.elementShape;
  list.dynamicLength = a.dynamicLength;
  // Every slot starts null, that is, unwritten.
  list.items.assign(static_cast<std::size_t>(length), nullptr);
}

void listLengthKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                      ExecContext&) {
  const auto& a = static_cast<const ListLengthAttributes&>(attributes);
  const TensorList& list = listOf(*in[0], "list_length");
  // The length is at most 2^20, so it fits the int32 result.
  out[0]->resize(DType::Int32, a.shape);
  out[0]->i[0] = static_cast<std::int32_t>(lengthOf(list));
}

void listReadKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const TensorList& list = listOf(*in[0], "list_read");
  const std::int64_t index = indexOf(*in[1], "list_read");
  // Bounds are checked before the element shape, so an out-of-range read reports the index even
  // when the shape is unknown.
  requireReadable(list, index, "list_read");
  const Shape& shape = elementShapeOf(list, "list_read");
  Tensor& y = *out[0];
  y.resize(list.dtype, shape);
  // For an element shape of [2, 3], this copies 6 values from offset 0.
  copyElement(list, index, y, 0, static_cast<std::size_t>(y.count()));
}

void listWriteKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const TensorList& source = listOf(*in[0], "list_write");
  const std::int64_t index = indexOf(*in[1], "list_write");
  const Tensor& value = *in[2];
  // All checks run on the input list before the output is touched.
  requireWritable(source, index, "list_write");
  requireElement(source, value.dtype, value.shape, "list_write");
  // The value is copied into a new const element, so later changes to the input tensor do not
  // reach the list.
  auto element = std::make_shared<const Tensor>(value);
  TensorList& list = writableList(*out[0]);
  // Copies dtype, element shape, the length flag and the element pointers; the elements themselves
  // are shared with source.
  list = source;
  store(list, index, std::move(element));
}

void listGatherKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const TensorList& list = listOf(*in[0], "list_gather");
  const Tensor& indices = *in[1];
  requireIntegers(indices, "list_gather", "indices");
  if (indices.shape.size() > 1) {
    kernelFail("list_gather", "indices must be one-dimensional");
  }
  // Every index is checked before any copy. An empty indices tensor reads nothing but still needs
  // a known element shape.
  for (std::int32_t index : indices.i) {
    requireReadable(list, index, "list_gather");
  }
  const Shape& shape = elementShapeOf(list, "list_gather");
  Shape stacked = shape;
  // Stacking adds a leading dim equal to the index count: element shape [3] with indices [3, 0, 2,
  // 1, 3] gives [5, 3], and the element for position k goes to offset 3k.
  stacked.insert(stacked.begin(), static_cast<std::int64_t>(indices.i.size()));
  Tensor& y = *out[0];
  y.resize(list.dtype, stacked);
  const auto each = static_cast<std::size_t>(elementCount(shape));
  for (std::size_t k = 0; k < indices.i.size(); ++k) {
    copyElement(list, indices.i[k], y, k * each, each);
  }
}

// Rows of `value` go to `indices` in order; a repeated index keeps the last row.
void listScatterKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const TensorList& source = listOf(*in[0], "list_scatter");
  const Tensor& indices = *in[1];
  const Tensor& value = *in[2];
  requireIntegers(indices, "list_scatter", "indices");
  // value needs a leading dim equal to the index count, so 3 indices need value shape [3, ...]; a
  // scalar value fails.
  if (indices.shape.size() > 1 || value.shape.empty() ||
      value.shape[0] != static_cast<std::int64_t>(indices.i.size())) {
    kernelFail("list_scatter", "value " + shapeText(value.shape) + " needs one row per index, " +
                                   std::to_string(indices.i.size()) + " indices");
  }
  Shape rowShape;
  rowShape.assign(value.shape.begin() + 1, value.shape.end());
  // Each row is value without its first dim and must fit the list; value [3, 2] gives rows of
  // shape [2].
  requireElement(source, value.dtype, rowShape, "list_scatter");
  // All indices are validated before the output list is taken, so a failure leaves no partial
  // scatter.
  for (std::int32_t index : indices.i) {
    requireWritable(source, index, "list_scatter");
  }
  TensorList& list = writableList(*out[0]);
  list = source;
  const auto each = static_cast<std::size_t>(elementCount(rowShape));
  for (std::size_t k = 0; k < indices.i.size(); ++k) {
    // Each row gets its own tensor, so stored elements never share value's storage.
    auto row = std::make_shared<Tensor>();
    row->resize(value.dtype, rowShape);
    if (value.isFloat()) {
      std::copy_n(value.f.begin() + static_cast<std::ptrdiff_t>(k * each), each, row->f.begin());
    } else {
      std::copy_n(value.i.begin() + static_cast<std::ptrdiff_t>(k * each), each, row->i.begin());
    }
    // Rows are stored in index order. With indices [1, 1, 0], row 1 replaces row 0 at slot 1, and
    // row 2 goes to slot 0.
    store(list, indices.i[k], std::move(row));
  }
}

// Pairs each op name with its load-time parser and its per-prediction kernel; listOperators
// exposes this table.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"make_list", parseMakeList, makeListKernel},
    {"list_length", parseListLength, listLengthKernel},
    {"list_read", parseListRead, listReadKernel},
    {"list_write", parseListWrite, listWriteKernel},
    {"list_gather", parseListGather, listGatherKernel},
    {"list_scatter", parseListScatter, listScatterKernel},
});

}  // namespace

std::span<const OperatorEntry> listOperators() {
  return kTable;
}

void conformListToDeclared(const Tensor& value, const TypeSpec& declared,
                           const std::string& where) {
  // `where` names the checked value in both error messages.
  if (!value.list) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::predictionFailed,
                            {where, "computed a tensor but declared a list"});
  }
  // Declared element shapes are not compared: symbolic dimensions print as `?` and the list
  // operators check every element they store.
  const bool typeFits = declared.children.empty() ||
                        declared.children[0].kind != TypeSpec::Kind::Tensor ||
                        declared.children[0].dtype == value.list->dtype;
  // The dtype is compared only when the declaration has a tensor child; e.g. a computed int32 list
  // declared as a list of fp32 fails.
  if (!typeFits) {
    throw ModelRuntimeError(
        ModelRuntimeErrorCase::predictionFailed,
        {where, "computed a list of " + std::string(dtypeName(value.list->dtype)) +
                    " but declared a list of " +
                    std::string(dtypeName(declared.children[0].dtype))});
  }
}

}  // namespace modelruntime
