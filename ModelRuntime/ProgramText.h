#pragma once
// The parsed form of a `model.mil` program: functions, their parameters, statements with
// arguments and attributes, and typed literal values. Both text versions parse to the same tree.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ModelRuntime/Tensor.h"

namespace modelruntime {

struct TypeSpec {
  enum class Kind { Tensor, State, List, Tuple, Dict };
  Kind kind = Kind::Tensor;
  DType dtype = DType::Fp32;
  std::vector<std::int64_t> dims;  // -1 marks an unknown dimension
  std::vector<TypeSpec> children;  // wrapped/element/member/key-value types
};

// An untyped literal payload, kept for dictionaries and tuples (function attributes).
struct Literal {
  enum class Kind { Number, String, Bool, List, Brace, Paren };
  Kind kind = Kind::Number;
  std::string text;
  std::vector<Literal> items;
};

struct BlobRef {
  std::string path;
  std::uint64_t offset = 0;
};

struct Value {
  TypeSpec type;
  std::optional<BlobRef> blob;  // when the payload is BLOBFILE(...)
  Tensor tensor;                // decoded inline tensor payload
  Literal literal;              // payload of dict/tuple values
  int line = 0;
};

using BindingItem = std::variant<std::string, Value>;

struct Binding {
  std::vector<BindingItem> items;
  bool isTuple = false;
};

struct Param {
  TypeSpec type;
  std::string name;
};

struct Operation;

struct Block {
  std::vector<Param> inputs;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
};

struct Operation {
  std::string type;
  std::vector<Param> outputs;
  std::map<std::string, Binding> arguments;
  std::map<std::string, Value> attributes;
  std::vector<Block> blocks;
  int line = 0;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<Param> params;
  std::map<std::string, Value> attributes;
  Block body;
  int line = 0;
};

struct Program {
  std::string version;
  std::vector<Function> functions;
};

// Parses program text; errors are load errors naming `fileName`, the line and the problem.
Program parseProgram(std::string_view text, const std::string& fileName);

}  // namespace modelruntime
