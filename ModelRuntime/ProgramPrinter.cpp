/*
 * Renders a serialized program message, read field by field with ProtobufReader, as the program
 * text that the program parser reads. program() walks the functions and passes each one to
 * functionText, which prints the parameters, opset and main block. blockText and operationText
 * recurse through nested blocks, while valueType, valueText and elements turn types and immediate
 * values into text. shortScalars selects the 1.3 spelling, in which rank-zero tensors are bare
 * dtype names, over the 1.0 spelling. One depth_ counter, guarded by Nested, refuses nesting
 * beyond kMaxDepth, and every refusal is thrown as std::runtime_error.
 */
#include "ModelRuntime/ProgramPrinter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "ModelRuntime/ProtobufReader.h"
#include "ModelRuntime/Tensor.h"
#include "ModelRuntime/WeightFile.h"

namespace modelruntime {

namespace {

using Bytes = std::span<const std::byte>;

// Maps the message's numeric type codes to the dtype names of the text; a code missing from the
// table throws rather than printing something the parser could not read.
const char* dtypeOf(std::uint64_t code) {
  static const std::map<std::uint64_t, const char*> kNames{
      {1, "bool"},       {2, "string"},  {10, "fp16"},   {11, "fp32"},   {12, "fp64"},
      {13, "bf16"},      {21, "int8"},   {22, "int16"},  {23, "int32"},  {24, "int64"},
      {25, "int4"},      {31, "uint8"},  {32, "uint16"}, {33, "uint32"}, {34, "uint64"},
      {35, "uint4"},     {36, "uint2"},  {37, "uint1"},  {38, "uint6"},  {39, "uint3"},
      {40, "fp8e4m3fn"}, {41, "fp8e5m2"}};
  const auto it = kNames.find(code);
  if (it == kNames.end()) {
    throw std::runtime_error("unknown data type " + std::to_string(code));
  }
  return it->second;
}

// %a keeps every bit, so the parser reads back the same value; 0.5 prints as 0x1p-1. nan and the
// infinities are spelled out in the parser's own words instead of the C library's.
std::string hexFloat(double v) {
  if (std::isnan(v)) {
    return "nan";
  }
  if (std::isinf(v)) {
    return v > 0 ? "inf" : "-inf";
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// Only '"' and '\' are escaped; every other character, including a newline, is copied as is.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    text += (k ? ", " : "") + items[k];
  }
  return text;
}

// Calls f for each field at one level of a message; a nested message is read by calling forEach
// again on the field's bytes.
template <typename F>
void forEach(Bytes bytes, F&& f) {
  ProtobufReader reader(bytes);
  ProtobufField field;
  while (reader.next(field)) {
    f(field);
  }
}

// The defaults apply when the message omits a field, giving a rank-zero fp32 tensor. dims are
// strings so that '?' can stand for an unknown size.
struct TypeInfo {
  std::string kind = "tensor";
  std::string dtype = "fp32";
  std::vector<std::string> dims;
  std::vector<TypeInfo> children;
};

// Nesting deeper than this (blocks in operations, wrapped types) is refused rather than
// followed down the stack; the program parser accepts no deeper nesting either.
constexpr int kMaxDepth = 64;

class Printer {
 public:
  explicit Printer(bool shortScalars) : short_(shortScalars) {}

  // Only top-level fields numbered 2 are read; each holds a name in field 1 and a function message
  // in field 2. Functions print in message order.
  std::string program(Bytes bytes, const std::vector<std::pair<std::string, double>>& defaults) {
    std::string text = std::string("program(") + (short_ ? "1.3" : "1.0") + ")\n{\n";
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number != 2) {
        return;
      }
      std::string name;
      Bytes function;
      forEach(f.bytes, [&](const ProtobufField& e) {
        if (e.number == 1) {
          name = e.text();
        } else if (e.number == 2) {
          function = e.bytes;
        }
      });
      text += functionText(name, function, defaults);
    });
    return text + "}";
  }

 private:
  // Counts the nesting of the message being printed.
  class Nested {
   public:
    // RAII guard: the counter is lowered on every exit, including exceptions thrown from deeper
    // calls.
    explicit Nested(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) {
        throw std::runtime_error("nesting too deep");
      }
    }
    ~Nested() { --depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    int& depth_;
  };

  // Field 1 holds the tensor type: the dtype code in 1, and dimensions in 3, where a constant size
  // replaces the default '?'. Field 5 makes a state wrapping one type. Fields 2, 3 and 4 only set
  // the kind to list, tuple or dict without reading their contents, so typeText later rejects
  // them.
  TypeInfo valueType(Bytes bytes) {
    const Nested level(depth_);
    TypeInfo info;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 1) {
        forEach(f.bytes, [&](const ProtobufField& t) {
          if (t.number == 1) {
            info.dtype = dtypeOf(t.value);
          } else if (t.number == 3) {
            std::string dim = "?";
            forEach(t.bytes, [&](const ProtobufField& d) {
              if (d.number == 1) {
                forEach(d.bytes, [&](const ProtobufField& s) {
                  if (s.number == 1) {
                    dim = std::to_string(s.value);
                  }
                });
              }
            });
            info.dims.push_back(dim);
          }
        });
      } else if (f.number == 5) {
        info.kind = "state";
        forEach(f.bytes, [&](const ProtobufField& w) {
          if (w.number == 1) {
            info.children.push_back(valueType(w.bytes));
          }
        });
      } else if (f.number == 2 || f.number == 3 || f.number == 4) {
        info.kind = f.number == 2 ? "list" : f.number == 3 ? "tuple" : "dict";
      }
    });
    return info;
  }

  // A state prints its first child, and list, tuple and dict throw. A rank-zero tensor prints as
  // 'fp16' in the short form and as 'tensor<fp16, []>' otherwise.
  std::string typeText(const TypeInfo& t) {
    if (t.kind == "state" && !t.children.empty()) {
      return "state<" + typeText(t.children[0]) + ">";
    }
    if (t.kind != "tensor") {
      throw std::runtime_error("unsupported " + t.kind + " value");
    }
    if (t.dims.empty() && short_) {
      return t.dtype;
    }
    return "tensor<" + t.dtype + ", [" + joined(t.dims) + "]>";
  }

  // Each field of the tensor value is one storage kind whose sub-field 1 holds the data. Floats
  // and doubles are read 4 or 8 bytes at a time and a trailing partial element is skipped. Ints
  // and bools are read as varints, and a string gives one quoted item.
  std::vector<std::string> elements(Bytes tensorValue, const TypeInfo& type, std::int64_t count) {
    std::vector<std::string> items;
    forEach(tensorValue, [&](const ProtobufField& kind) {
      forEach(kind.bytes, [&](const ProtobufField& values) {
        if (values.number != 1) {
          return;
        }
        switch (kind.number) {
          case 1:  // floats
            for (std::size_t k = 0; k + 4 <= values.bytes.size(); k += 4) {
              float v;
              std::memcpy(&v, values.bytes.data() + k, 4);
              items.push_back(hexFloat(v));
            }
            break;
          case 2:    // ints
          case 5: {  // long ints
            std::vector<std::int64_t> ints;
            ProtobufReader::appendVarints(values, ints);
            for (std::int64_t v : ints) {
              // Kind 2 prints as int32, kind 5 at full 64-bit width.
              items.push_back(std::to_string(kind.number == 2 ? static_cast<std::int32_t>(v) : v));
            }
            break;
          }
          case 3: {  // bools
            std::vector<std::int64_t> flags;
            ProtobufReader::appendVarints(values, flags);
            for (std::int64_t v : flags) {
              items.push_back(v ? "true" : "false");
            }
            break;
          }
          case 4:  // strings
            items.push_back(quoted(values.text()));
            break;
          case 6:  // doubles
            for (std::size_t k = 0; k + 8 <= values.bytes.size(); k += 8) {
              double v;
              std::memcpy(&v, values.bytes.data() + k, 8);
              items.push_back(hexFloat(v));
            }
            break;
          case 7: {  // raw little-endian bytes
            // Raw bytes carry no element type of their own, so the declared dtype and the element
            // count from the type decide how they are split.
            const auto dtype = dtypeFromName(type.dtype);
            const Tensor t = decodePacked(values.bytes, *dtype, {count}, "immediate value");
            for (std::int64_t k = 0; k < count; ++k) {
              items.push_back(t.isFloat() ? hexFloat(t.f[k]) : std::to_string(t.i[k]));
            }
            break;
          }
          default:
            throw std::runtime_error("unsupported tensor value");
        }
      });
    });
    return items;
  }

  // Rebuilds nested brackets from row-major items, where inner is the number of items one step
  // along axis spans. Example: dims {2,3} give inner 3 at axis 0, so the rows start at offsets 0
  // and 3 and print as [[a, b, c], [d, e, f]]. A zero dimension prints as [].
  static std::string nested(const std::vector<std::string>& items,
                            const std::vector<std::int64_t>& dims, std::size_t axis,
                            std::size_t offset) {
    std::size_t inner = 1;
    for (std::size_t k = axis + 1; k < dims.size(); ++k) {
      inner *= static_cast<std::size_t>(dims[k]);
    }
    std::vector<std::string> parts;
    for (std::int64_t k = 0; k < dims[axis]; ++k) {
      const std::size_t at = offset + static_cast<std::size_t>(k) * inner;
      parts.push_back(axis + 1 == dims.size() ? items.at(at) : nested(items, dims, axis + 1, at));
    }
    return "[" + joined(parts) + "]";
  }

  // Field 2 is the type, 3 the immediate value and 5 a blob reference with the file in 1 and the
  // offset in 2. A blob prints in the BLOBFILE form the parser accepts, with path and offset typed
  // in the chosen spelling.
  std::string valueText(Bytes bytes) {
    TypeInfo type;
    Bytes immediate;
    std::string blobFile;
    std::uint64_t blobOffset = 0;
    bool isBlob = false;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 2) {
        type = valueType(f.bytes);
      } else if (f.number == 3) {
        immediate = f.bytes;
      } else if (f.number == 5) {
        isBlob = true;
        forEach(f.bytes, [&](const ProtobufField& b) {
          if (b.number == 1) {
            blobFile = b.text();
          } else if (b.number == 2) {
            blobOffset = b.value;
          }
        });
      }
    });
    const std::string typeString = typeText(type);
    const std::string stringType = short_ ? "string" : "tensor<string, []>";
    const std::string offsetType = short_ ? "uint64" : "tensor<uint64, []>";
    if (isBlob) {
      return typeString + "(BLOBFILE(path = " + stringType + "(" + quoted(blobFile) +
             "), offset = " + offsetType + "(" + std::to_string(blobOffset) + ")))";
    }
    // A literal needs every dimension known to count and nest its items. The count is the product
    // of the dimensions, so a rank-zero value has one item.
    std::vector<std::int64_t> dims;
    std::int64_t count = 1;
    for (const std::string& d : type.dims) {
      if (d == "?") {
        throw std::runtime_error("literal with an unknown dimension");
      }
      dims.push_back(std::stoll(d));
      count *= dims.back();
    }
    std::vector<std::string> items;
    forEach(immediate, [&](const ProtobufField& f) {
      if (f.number == 1) {
        items = elements(f.bytes, type, count);
      }
    });
    // The count is checked before nested() and at(0) index the items.
    if (static_cast<std::int64_t>(items.size()) != count) {
      throw std::runtime_error("literal element count does not match its type");
    }
    // A rank-zero value prints its one item bare, as in fp32(0x1p-1).
    return typeString + "(" + (dims.empty() ? items.at(0) : nested(items, dims, 0, 0)) + ")";
  }

  std::string namedType(Bytes bytes) {
    std::string name;
    TypeInfo type;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 1) {
        name = f.text();
      } else if (f.number == 2) {
        type = valueType(f.bytes);
      }
    });
    return typeText(type) + " " + name;
  }

  // Field 1 holds the typed inputs, 2 the output names and 3 the operations, which are indented
  // one step deeper. Inputs print in parentheses only when withInputs is set and there are some; a
  // function's top block passes false because its parameters appear in the func header.
  std::string blockText(Bytes bytes, const std::string& indent, bool withInputs) {
    const Nested level(depth_);
    std::vector<std::string> inputs, outputs;
    std::string body;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 1) {
        inputs.push_back(namedType(f.bytes));
      } else if (f.number == 2) {
        outputs.push_back(f.text());
      } else if (f.number == 3) {
        body += indent + "    " + operationText(f.bytes, indent + "    ") + ";\n";
      }
    });
    const std::string head = withInputs && !inputs.empty() ? "(" + joined(inputs) + ") " : "";
    return head + "{\n" + body + indent + "} -> (" + joined(outputs) + ")";
  }

  // Arguments (field 2) and attributes (field 5) share one layout: a key in 1 and entries in 2. An
  // attribute entry is a value. An argument entry holds bindings, each field 1 of which is a
  // variable name and any other a value. A single item prints bare, and several print as a
  // parenthesized tuple.
  std::string operationText(Bytes bytes, const std::string& indent) {
    std::string type;
    std::vector<std::string> outputs, args, attributes, blocks;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 1) {
        type = f.text();
      } else if (f.number == 3) {
        outputs.push_back(namedType(f.bytes));
      } else if (f.number == 2 || f.number == 5) {
        std::string key;
        std::vector<std::string> values;
        forEach(f.bytes, [&](const ProtobufField& e) {
          if (e.number == 1) {
            key = e.text();
          } else if (e.number == 2 && f.number == 5) {
            values.push_back(valueText(e.bytes));
          } else if (e.number == 2) {
            forEach(e.bytes, [&](const ProtobufField& binding) {
              forEach(binding.bytes, [&](const ProtobufField& b) {
                values.push_back(b.number == 1 ? b.text() : valueText(b.bytes));
              });
            });
          }
        });
        const std::string value = values.size() == 1 ? values[0] : "(" + joined(values) + ")";
        (f.number == 2 ? args : attributes).push_back(key + " = " + value);
      } else if (f.number == 4) {
        // Nested blocks follow the call, each on its own line, one indent step deeper.
        blocks.push_back(blockText(f.bytes, indent + "    ", true));
      }
    });
    // With no outputs the statement prints as a bare call, the form the parser detects by a name
    // directly followed by '('.
    std::string text =
        joined(outputs) + (outputs.empty() ? "" : " = ") + type + "(" + joined(args) + ")";
    if (!attributes.empty()) {
      text += "[" + joined(attributes) + "]";
    }
    for (const std::string& block : blocks) {
      text += "\n" + indent + "    " + block;
    }
    return text;
  }

  // Field 1 gives parameters and field 2 the opset spelling, which kOpsets maps to the ios names;
  // an unknown spelling is kept as is, and ios18 applies when the field is absent. The block is
  // entry 2 inside field 3, and if several appear, the last one wins.
  std::string functionText(const std::string& name, Bytes bytes,
                           const std::vector<std::pair<std::string, double>>& defaults) {
    std::vector<std::string> params;
    std::string opset = "ios18";
    Bytes block;
    forEach(bytes, [&](const ProtobufField& f) {
      if (f.number == 1) {
        params.push_back(namedType(f.bytes));
      } else if (f.number == 2) {
        const std::string spelled = f.text();
        static const std::map<std::string, std::string> kOpsets{
            {"CoreML5", "ios15"}, {"CoreML6", "ios16"}, {"CoreML7", "ios17"}, {"CoreML8", "ios18"}};
        const auto it = kOpsets.find(spelled);
        opset = it == kOpsets.end() ? spelled : it->second;
      } else if (f.number == 3) {
        forEach(f.bytes, [&](const ProtobufField& e) {
          if (e.number == 2) {
            block = e.bytes;
          }
        });
      }
    });
    std::string text = "    func " + name + "<" + opset + ">(" + joined(params) + ")";
    // Input defaults become a function attribute. %.9g gives nine significant digits, enough to
    // recover any fp32 value exactly.
    if (!defaults.empty()) {
      std::vector<std::string> entries;
      for (const auto& [input, value] : defaults) {
        char number[32];
        std::snprintf(number, sizeof number, "%.9g", value);
        entries.push_back("{" + quoted(input) + ", " + number + "}");
      }
      const std::string s = short_ ? "string" : "tensor<string, []>";
      const std::string f = short_ ? "fp32" : "tensor<fp32, []>";
      text +=
          " [CoreML_InputDefaultValues = dict<" + s + ", " + f + ">({" + joined(entries) + "})]";
    }
    return text + " " + blockText(block, "        ", false) + ";\n";
  }

  bool short_;
  int depth_ = 0;
};

}  // namespace

// A fresh Printer per call starts its depth counter at zero.
std::string printProgram(std::span<const std::byte> program, bool shortScalars,
                         const std::vector<std::pair<std::string, double>>& defaults) {
  return Printer(shortScalars).program(program, defaults);
}

}  // namespace modelruntime
