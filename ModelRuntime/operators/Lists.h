#pragma once
// List operators: make_list, list_length, list_read, list_write, list_gather and list_scatter.
// A list is a growable array of tensors of one element type and one shape, held by a runtime
// value (`Tensor::list`) with value semantics: list_write and list_scatter make a new list and
// leave their input as it was. Lists share unchanged elements, so a write costs one pointer per
// element, not a copy of every tensor.
//
// Indices are never wrapped: a negative one, a read past the length or a write past a fixed
// length is a prediction error naming the op. A write past the end of a dynamic list grows it,
// leaving the elements in between unwritten. An unwritten element reads as zeros once the element
// shape is known (elem_shape names every dimension, or any element was written); before that,
// reading it is an error. list_scatter with a repeated index keeps the last row.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime/ProgramText.h"
#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

struct TensorList {
  DType dtype = DType::Fp32;
  // Unknown (no elem_shape) or the declared dims, -1 where symbolic, until the first write fixes
  // every element's shape.
  std::optional<Shape> elementShape;
  bool dynamicLength = true;
  // Null where no element was written. An element is never changed once stored.
  std::vector<std::shared_ptr<const Tensor>> items;
};

std::span<const OperatorEntry> listOperators();

// Checks that a computed value is a list of the declared element type.
void conformListToDeclared(const Tensor& value, const TypeSpec& declared, const std::string& where);

}  // namespace modelruntime
