/*
 * Builds a program in the ML program text format in memory, together with its weight file and
 * feature metadata, and writes them out as a model folder. Callers declare inputs, constants and
 * operators in order. Each call renders one statement into the innermost open level and records
 * its name, dtype and shape in declared_, which write later uses to describe the outputs. Large
 * float constants, byte constants and palettized indices go into blob_, whose first 64 bytes are
 * kept for a header that write fills in. Nested blocks form a stack of levels: beginBlock opens
 * one, endBlock renders it into its parent, and control attaches the ended blocks to a
 * control-flow operator.
 */
#include "ModelRuntime/Testing/ModelFolderWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ModelRuntime/Half.h"

namespace modelruntime {

namespace {

// %a prints the exact binary value, e.g. 0.5f as 0x1p-1, so inline constants carry no decimal
// rounding; non-finite values get fixed words instead.
std::string hexFloat(float value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", static_cast<double>(value));
  return buffer;
}

// Negative dimensions mean unknown sizes and print as the given marker: {1, -1, 80} with "?" gives
// [1, ?, 80].
std::string shapeList(const std::vector<std::int64_t>& shape, const char* unknown) {
  std::string text = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    text += (k ? ", " : "") + (shape[k] < 0 ? std::string(unknown) : std::to_string(shape[k]));
  }
  return text + "]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    text += (k ? ", " : "") + items[k];
  }
  return text;
}

// Items nested by dimension, as the compiler prints tensor literals.
std::string nested(const std::vector<std::string>& items, const std::vector<std::int64_t>& shape,
                   std::size_t axis = 0, std::size_t offset = 0) {
  // A scalar shape prints its single item bare, and an empty item list throws std::out_of_range.
  if (shape.empty()) {
    return items.at(0);
  }
  // inner is the item count of one slice along axis. For shape {2, 3} with six items, axis 0 has
  // inner 3, so slices start at offsets 0 and 3 and the result is [[a, b, c], [d, e, f]].
  std::size_t inner = 1;
  for (std::size_t k = axis + 1; k < shape.size(); ++k) {
    inner *= static_cast<std::size_t>(shape[k]);
  }
  std::vector<std::string> parts;
  for (std::int64_t k = 0; k < shape[axis]; ++k) {
    const std::size_t at = offset + static_cast<std::size_t>(k) * inner;
    parts.push_back(axis + 1 == shape.size() ? items.at(at) : nested(items, shape, axis + 1, at));
  }
  return "[" + joined(parts) + "]";
}

// Only three data types are named; any dtype other than fp16 and int32, bool included, is
// described as Float32.
std::string dataTypeName(const std::string& dtype) {
  if (dtype == "fp16") {
    return "Float16";
  }
  if (dtype == "int32") {
    return "Int32";
  }
  return "Float32";
}

// Writes the low bytes of value, least significant first: 0x0102 over 2 bytes gives 02 01.
void appendLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
  }
}

}  // namespace

// blob_ starts with 64 zero bytes reserved for the file header that write fills in, so the first
// record begins at offset 64.
ModelFolderWriter::ModelFolderWriter(TextVersion version, std::string opset)
    : version_(version), opset_(std::move(opset)), blob_(64, 0) {}

std::string ModelFolderWriter::typeText(const std::string& dtype,
                                        const std::vector<std::int64_t>& shape) const {
  // List types print as given; scalars print as the bare dtype in text version 1.3 and as
  // tensor<dtype, []> otherwise.
  if (dtype.rfind("list<", 0) == 0 || (shape.empty() && version_ == TextVersion::v1_3)) {
    return dtype;
  }
  return "tensor<" + dtype + ", " + shapeList(shape, "?") + ">";
}

std::string ModelFolderWriter::scalarText(const std::string& dtype,
                                          const std::string& payload) const {
  return typeText(dtype, {}) + "(" + payload + ")";
}

std::string ModelFolderWriter::blobText(const std::string& dtype,
                                        const std::vector<std::int64_t>& shape,
                                        std::uint64_t offset) const {
  // Every blob value names the single weight file by path, plus the byte offset of its record.
  return typeText(dtype, shape) +
         "(BLOBFILE(path = " + scalarText("string", "\"@model_path/weights/weight.bin\"") +
         ", offset = " + scalarText("uint64", std::to_string(offset)) + "))";
}

std::uint64_t ModelFolderWriter::appendBlob(std::uint32_t code,
                                            const std::vector<std::uint8_t>& bytes,
                                            std::uint64_t paddingBits) {
  // Each record starts on a 64-byte boundary, so zero padding follows the previous record's data.
  while (blob_.size() % 64 != 0) {
    blob_.push_back(0);
  }
  // The record header holds a 4-byte marker, the caller's code, the data size, the absolute data
  // offset and the count of unused bits, padded to 64 bytes. The data follows directly, so its
  // offset is record + 64, while the returned offset points at the header.
  const std::uint64_t record = blob_.size();
  appendLe(blob_, 0xDEADBEEFu, 4);
  appendLe(blob_, code, 4);
  appendLe(blob_, bytes.size(), 8);
  appendLe(blob_, record + 64, 8);
  appendLe(blob_, paddingBits, 8);
  blob_.resize(record + 64, 0);
  blob_.insert(blob_.end(), bytes.begin(), bytes.end());
  // Counted for the header that write places at the start of the file.
  ++blobCount_;
  return record;
}

void ModelFolderWriter::statement(const std::string& text) {
  // Goes into the innermost open level, so statements made between beginBlock and endBlock land in
  // that block.
  levels_.back().statements.push_back(text);
}

void ModelFolderWriter::shapeRange(const std::string& input,
                                   std::vector<std::pair<std::int64_t, std::int64_t>> range) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [low, high] : range) {
    pairs.push_back({low, high});
  }
  // A later call for the same input replaces its earlier range or enumeration; the pairs are
  // stored as JSON text such as [[1,1],[1,3000]].
  flexibility_[input] = {"shapeRange", pairs.dump()};
}

void ModelFolderWriter::enumeratedShapes(const std::string& input,
                                         std::vector<std::vector<std::int64_t>> shapes) {
  flexibility_[input] = {"enumeratedShapes", nlohmann::json(shapes).dump()};
}

void ModelFolderWriter::input(const std::string& name, const std::string& dtype,
                              std::vector<std::int64_t> shape, bool optional, float defaultValue) {
  // Inputs keep their declaration order for the function signature and the metadata; optional ones
  // also get a default value.
  inputs_.push_back({name, dtype, shape});
  declared_[name] = inputs_.back();
  if (optional) {
    defaults_[name] = defaultValue;
  }
}

std::string ModelFolderWriter::constant(const std::string& name, const std::string& dtype,
                                        std::vector<std::int64_t> shape,
                                        const std::vector<float>& values) {
  std::string value;
  // Ten or more values go to the weight file and fewer are written inline; a scalar shape uses
  // only the first value.
  if (values.size() >= 10) {
    std::vector<std::uint8_t> bytes;
    for (float v : values) {
      if (dtype == "fp16") {
        // fp16 data is stored as 2-byte halves and every other dtype as the 4-byte float bits; the
        // blob code follows the same split.
        appendLe(bytes, floatToHalf(v), 2);
      } else {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        appendLe(bytes, bits, 4);
      }
    }
    value = blobText(dtype, shape, appendBlob(dtype == "fp16" ? 1 : 2, bytes));
  } else {
    std::vector<std::string> items;
    for (float v : values) {
      // Inline fp16 values are rounded to half first, so the text shows the value the program will
      // hold.
      items.push_back(hexFloat(dtype == "fp16" ? roundToHalf(v) : v));
    }
    value = shape.empty() ? scalarText(dtype, items.at(0))
                          : typeText(dtype, shape) + "(" + nested(items, shape) + ")";
  }
  declared_[name] = {name, dtype, shape};
  statement(typeText(dtype, shape) + " " + name + " = const()[name = " +
            scalarText("string", "\"" + name + "\"") + ", val = " + value + "]");
  return name;
}

std::string ModelFolderWriter::constantInts(const std::string& name, const std::string& dtype,
                                            std::vector<std::int64_t> shape,
                                            const std::vector<std::int64_t>& values) {
  std::vector<std::string> items;
  for (std::int64_t v : values) {
    // bool values print as true or false, with any non-zero value true; other dtypes print as
    // decimal integers.
    items.push_back(dtype == "bool" ? (v ? "true" : "false") : std::to_string(v));
  }
  const std::string value = shape.empty()
                                ? scalarText(dtype, items.at(0))
                                : typeText(dtype, shape) + "(" + nested(items, shape) + ")";
  declared_[name] = {name, dtype, shape};
  statement(typeText(dtype, shape) + " " + name + " = const()[name = " +
            scalarText("string", "\"" + name + "\"") + ", val = " + value + "]");
  return name;
}

std::string ModelFolderWriter::constantBytes(const std::string& name, const std::string& dtype,
                                             std::vector<std::int64_t> shape,
                                             const std::vector<std::int32_t>& values) {
  // Each int32 value is narrowed to one byte. int8 and every other dtype get different blob codes.
  std::vector<std::uint8_t> bytes(values.begin(), values.end());
  const std::string value = blobText(dtype, shape, appendBlob(dtype == "int8" ? 4 : 3, bytes));
  declared_[name] = {name, dtype, shape};
  statement(typeText(dtype, shape) + " " + name + " = const()[name = " +
            scalarText("string", "\"" + name + "\"") + ", val = " + value + "]");
  return name;
}

std::string ModelFolderWriter::constantString(const std::string& name, const std::string& text) {
  declared_[name] = {name, "string", {}};
  // The text is placed between quotes exactly as given, with no escaping.
  statement(typeText("string", {}) + " " + name +
            " = const()[name = " + scalarText("string", "\"" + name + "\"") +
            ", val = " + scalarText("string", "\"" + text + "\"") + "]");
  return name;
}

std::string ModelFolderWriter::palettized(const std::string& name, std::vector<std::int64_t> shape,
                                          const std::vector<float>& lut,
                                          const std::vector<int>& indices, int bits) {
  // The table must have exactly 2^bits entries, e.g. 16 for 4-bit indices.
  if (lut.size() != (std::size_t{1} << bits)) {
    throw std::invalid_argument("lut size must be 2^bits");
  }
  // Indices are packed least significant bit first, with index i taking stream bits i·bits through
  // i·bits + bits − 1. Five 3-bit indices need 15 bits, so 2 bytes with 1 padding bit.
  std::vector<std::uint8_t> packed((indices.size() * bits + 7) / 8, 0);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    for (int b = 0; b < bits; ++b) {
      const std::size_t bit = i * bits + b;
      packed[bit / 8] |= static_cast<std::uint8_t>(((indices[i] >> b) & 1) << (bit % 8));
    }
  }
  const std::uint64_t padding = packed.size() * 8 - indices.size() * bits;
  std::vector<std::string> lutItems;
  for (float v : lut) {
    // Table entries are rounded to half because the dense result is fp16.
    lutItems.push_back(hexFloat(roundToHalf(v)));
  }
  const std::string nameAttr = "name = " + scalarText("string", "\"" + name + "\"");
  declared_[name] = {name, "fp16", shape};
  if (opset_ == "ios18") {
    // This form needs a table shaped as one 1 per weight axis, then the table size, then 1: shape
    // {4, 8} with 2 bits gives {1, 1, 4, 1}.
    std::vector<std::int64_t> lutShape(shape.size(), 1);
    lutShape.push_back(static_cast<std::int64_t>(lut.size()));
    lutShape.push_back(1);
    const std::string uintType = "uint" + std::to_string(bits);
    // The blob code depends on the index width, and any width other than 1, 2, 3 or 4 gets the
    // last code.
    const std::uint32_t code = bits == 1   ? 9
                               : bits == 2 ? 10
                               : bits == 4 ? 11
                               : bits == 3 ? 12
                                           : 13;
    const std::string indicesValue = blobText(uintType, shape, appendBlob(code, packed, padding));
    statement(typeText("fp16", shape) + " " + name + " = constexpr_lut_to_dense(indices = " +
              indicesValue + ", lut = " + typeText("fp16", lutShape) + "(" +
              nested(lutItems, lutShape) + "))[" + nameAttr + "]");
    return name;
  }
  // Other opsets take the packed bytes, the flat table and the shape inline as attributes instead
  // of using a blob.
  std::vector<std::string> byteItems;
  for (std::uint8_t b : packed) {
    byteItems.push_back(std::to_string(b));
  }
  std::vector<std::string> shapeItems;
  for (std::int64_t d : shape) {
    shapeItems.push_back(std::to_string(d));
  }
  const std::vector<std::int64_t> packedShape{static_cast<std::int64_t>(packed.size())};
  const std::vector<std::int64_t> lutShape{static_cast<std::int64_t>(lut.size())};
  const std::vector<std::int64_t> rank{static_cast<std::int64_t>(shape.size())};
  statement(typeText("fp16", shape) + " " + name + " = constexpr_lut_to_dense()[indices = " +
            typeText("uint8", packedShape) + "([" + joined(byteItems) +
            "]), lut = " + typeText("fp16", lutShape) + "([" + joined(lutItems) + "]), " +
            nameAttr + ", shape = " + typeText("uint32", rank) + "([" + joined(shapeItems) + "])]");
  return name;
}

std::string ModelFolderWriter::opText(const std::string& type, const std::vector<Declared>& outputs,
                                      const std::vector<Arg>& args) {
  std::vector<std::string> outs;
  for (const Declared& d : outputs) {
    outs.push_back(typeText(d.dtype, d.shape) + " " + d.name);
    // Outputs are recorded as declared here, so write can describe them later.
    declared_[d.name] = d;
  }
  std::vector<std::string> bindings;
  for (const Arg& a : args) {
    // A tuple argument prints all its values in parentheses; otherwise only the first value is
    // used.
    bindings.push_back(a.name + " = " + (a.tuple ? "(" + joined(a.values) + ")" : a.values.at(0)));
  }
  // The op is named after its first output plus _op, and an op without outputs is named by its
  // type.
  const std::string opName = outputs.empty() ? type : outputs[0].name + "_op";
  return joined(outs) + (outs.empty() ? "" : " = ") + type + "(" + joined(bindings) +
         ")[name = " + scalarText("string", "\"" + opName + "\"") + "]";
}

void ModelFolderWriter::op(const std::string& type, const std::vector<Declared>& outputs,
                           const std::vector<Arg>& args) {
  statement(opText(type, outputs, args));
}

void ModelFolderWriter::beginBlock(const std::vector<Declared>& inputs) {
  for (const Declared& d : inputs) {
    declared_[d.name] = d;
  }
  levels_.push_back({inputs, {}, {}});
}

void ModelFolderWriter::endBlock(const std::vector<std::string>& outputs) {
  // The outermost level holds the main function's statements and cannot be closed.
  if (levels_.size() < 2) {
    throw std::logic_error("endBlock without beginBlock");
  }
  const Level block = std::move(levels_.back());
  levels_.pop_back();
  std::vector<std::string> params;
  for (const Declared& d : block.inputs) {
    params.push_back(typeText(d.dtype, d.shape) + " " + d.name);
  }
  // The rendered block keeps its own indentation and parameter list, then waits in the parent's
  // endedBlocks until the next control call.
  std::string text =
      "\n    " + (params.empty() ? std::string() : "(" + joined(params) + ") ") + "{\n";
  for (const std::string& s : block.statements) {
    text += "        " + s + ";\n";
  }
  levels_.back().endedBlocks.push_back(text + "    } -> (" + joined(outputs) + ")");
}

void ModelFolderWriter::control(const std::string& type, const std::vector<Declared>& outputs,
                                const std::vector<Arg>& args) {
  std::string text = opText(type, outputs, args);
  // Blocks ended since the last control call attach to this op in the order they were ended and
  // are then dropped, so a block must be ended before its control call.
  for (const std::string& block : levels_.back().endedBlocks) {
    text += block;
  }
  levels_.back().endedBlocks.clear();
  statement(text);
}

std::string ModelFolderWriter::listType(const std::string& dtype,
                                        const std::vector<std::int64_t>& elementShape,
                                        std::int64_t length) {
  // A negative length prints as an unknown length.
  return "list<tensor<" + dtype + ", " + shapeList(elementShape, "?") + ">, " +
         (length < 0 ? std::string("?") : std::to_string(length)) + ">";
}

void ModelFolderWriter::output(const std::string& name) {
  outputs_.push_back(name);
}

void ModelFolderWriter::userMetadata(const std::string& key, const std::string& value) {
  metadata_[key] = value;
}

std::string ModelFolderWriter::programText() const {
  const bool v13 = version_ == TextVersion::v1_3;
  std::string text = std::string("program(") + (v13 ? "1.3" : "1.0") + ")\n";
  text += "[buildInfo = dict<" + typeText("string", {}) + ", " + typeText("string", {}) +
          ">({{\"coremltools-version\", \"test\"}})]\n{\n";
  std::vector<std::string> params;
  for (const Declared& d : inputs_) {
    params.push_back(typeText(d.dtype, d.shape) + " " + d.name);
  }
  text += "    func main<" + opset_ + ">(" + joined(params) + ")";
  if (!defaults_.empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : defaults_) {
      // Defaults print through std::to_string with six decimals, so 0.5 becomes 0.500000.
      entries.push_back("{\"" + name + "\", " + std::to_string(value) + "}");
    }
    text += " [CoreML_InputDefaultValues = dict<" + typeText("string", {}) + ", " +
            typeText("fp32", {}) + ">({" + joined(entries) + "})]";
  }
  text += " {\n";
  // Every beginBlock must be matched by an endBlock before the text is built.
  if (levels_.size() != 1) {
    throw std::logic_error("a block is still open");
  }
  for (const std::string& s : levels_.front().statements) {
    text += "            " + s + ";\n";
  }
  text += "        } -> (" + joined(outputs_) + ");\n}";
  return text;
}

void ModelFolderWriter::write(const std::string& folder) const {
  namespace fs = std::filesystem;
  // Writes model.mil, weights/weight.bin and metadata.json under folder, creating the directories
  // as needed.
  fs::create_directories(fs::path(folder) / "weights");
  std::ofstream(fs::path(folder) / "model.mil", std::ios::binary) << programText();
  // The header goes into a copy, so this const method leaves blob_ unchanged and can be called
  // more than once.
  std::vector<std::uint8_t> blob = blob_;
  std::uint32_t count = blobCount_;
  std::vector<std::uint8_t> header;
  // The header holds the record count and then the fixed value 2, each as 4 little-endian bytes,
  // over the reserved start of the file.
  appendLe(header, count, 4);
  appendLe(header, 2, 4);
  std::copy(header.begin(), header.end(), blob.begin());
  std::ofstream(fs::path(folder) / "weights" / "weight.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  auto feature = [&](const Declared& d, bool optional) {
    std::vector<std::int64_t> shape;
    for (std::int64_t v : d.shape) {
      // Unknown dimensions are listed as 1 in the metadata shape; a flexibility entry, when one is
      // set, describes the sizes the input may take.
      shape.push_back(v < 0 ? 1 : v);
    }
    nlohmann::json entry{{"name", d.name},
                         {"type", "MultiArray"},
                         {"dataType", dataTypeName(d.dtype)},
                         {"shape", nlohmann::json(shape).dump()},
                         {"hasShapeFlexibility", "0"},
                         {"isOptional", optional ? "1" : "0"},
                         {"shortDescription", ""}};
    if (const auto flexible = flexibility_.find(d.name); flexible != flexibility_.end()) {
      entry["hasShapeFlexibility"] = "1";
      entry[flexible->second.first] = flexible->second.second;
    }
    return entry;
  };
  nlohmann::json inputs = nlohmann::json::array();
  for (const Declared& d : inputs_) {
    inputs.push_back(feature(d, defaults_.count(d.name) > 0));
  }
  nlohmann::json outputs = nlohmann::json::array();
  // Outputs that were never declared are left out of the schema.
  for (const std::string& name : outputs_) {
    const auto it = declared_.find(name);
    if (it != declared_.end()) {
      outputs.push_back(feature(it->second, false));
    }
  }
  const nlohmann::json metadata =
      nlohmann::json::array({{{"metadataOutputVersion", "3.0"},
                              {"specificationVersion", version_ == TextVersion::v1_3 ? 9 : 7},
                              {"modelType", {{"name", "MLModelType_mlProgram"}}},
                              {"inputSchema", inputs},
                              {"outputSchema", outputs},
                              {"stateSchema", nlohmann::json::array()},
                              {"userDefinedMetadata", metadata_},
                              {"generatedClassName", "model"},
                              {"method", "predict"}}});
  std::ofstream(fs::path(folder) / "metadata.json") << metadata.dump(2);
}

std::string compiledDescriptionBytes() {
  // 0x53 bytes of fixed little-endian fields, followed by a 16-byte trailer whose first two bytes
  // repeat the value stored at offset 0.
  std::string bytes(0x53, '\0');
  const auto put = [&](std::size_t offset, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  put(0x00, 502, 4);  // an ML program
  put(0x04, 5, 4);
  put(0x1C, 7, 8);
  bytes.replace(0x24, 7, "generic");
  put(0x2B, 7, 4);
  put(0x4B, 0, 8);  // an empty description
  std::string trailer(16, '\0');
  trailer[0] = static_cast<char>(502 & 0xff);
  trailer[1] = static_cast<char>(502 >> 8);
  return bytes + trailer;
}

void ModelFolderWriter::writeCompiled(const std::string& folder) const {
  // Writes the plain folder first, then adds coremldata.bin holding the fixed description bytes.
  write(folder);
  std::ofstream(std::filesystem::path(folder) / "coremldata.bin", std::ios::binary)
      << compiledDescriptionBytes();
}

}  // namespace modelruntime
