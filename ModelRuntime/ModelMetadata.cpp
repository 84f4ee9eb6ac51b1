/*
 * Turns a metadata.json document into a ModelMetadata. The top object, or the first element when
 * the document is an array, supplies the default function's input and output schemas, the creator
 * fields and the metadata map; each entry of an optional `functions` array adds a named
 * FunctionSchema. Every value passes through `text`, so it arrives as a string, and shapes, ranges
 * and enumerated shapes are JSON arrays spelled inside strings that are parsed a second time. A
 * missing file yields `present` false. Any JSON error, including one inside those nested strings,
 * becomes a loadFailed error naming the path.
 */
#include "ModelRuntime/ModelMetadata.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace modelruntime {

namespace {

using nlohmann::json;

// A missing key gives an empty string, and a non-string value gives its JSON spelling, so the
// number 3 reads as "3" and true reads as "true".
std::string text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return {};
  }
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Takes a shape spelled as a JSON array, such as "[1,80,-1]", and returns {1, 80, -1}; an empty
// spelling gives an empty shape.
std::vector<std::int64_t> shapeFrom(const std::string& spelled) {
  if (spelled.empty()) {
    return {};
  }
  const json parsed = json::parse(spelled);
  std::vector<std::int64_t> shape;
  for (const json& d : parsed) {
    shape.push_back(d.get<std::int64_t>());
  }
  return shape;
}

ElementType typeFrom(const std::string& name) {
  if (name == "Float16") {
    return ElementType::Float16;
  }
  if (name == "Int32") {
    return ElementType::Int32;
  }
  // Any other name, including Double, falls back to Float32.
  return ElementType::Float32;
}

std::vector<FeatureDescription> features(const json& schema) {
  std::vector<FeatureDescription> result;
  if (!schema.is_array()) {
    return result;
  }
  for (const json& entry : schema) {
    FeatureDescription f;
    f.name = text(entry, "name");
    f.type = typeFrom(text(entry, "dataType"));
    f.shape = shapeFrom(text(entry, "shape"));
    f.isOptional = text(entry, "isOptional") == "1";
    const std::string range = text(entry, "shapeRange");
    if (!range.empty()) {
      for (const json& pair : json::parse(range)) {
        const std::int64_t low = pair.at(0).get<std::int64_t>();
        // An upper bound that is absent or not a number becomes -1 (unbounded); for example,
        // [[1,1],[50,null]] gives (1,1) and (50,-1).
        const std::int64_t high =
            pair.size() > 1 && pair.at(1).is_number() ? pair.at(1).get<std::int64_t>() : -1;
        f.shapeRange.emplace_back(low, high);
      }
    }
    const std::string enumerated = text(entry, "enumeratedShapes");
    if (!enumerated.empty()) {
      for (const json& shape : json::parse(enumerated)) {
        f.enumeratedShapes.push_back(shapeFrom(shape.dump()));
      }
    }
    result.push_back(std::move(f));
  }
  return result;
}

}  // namespace

ModelMetadata readModelMetadata(const std::string& path) {
  ModelMetadata metadata;
  if (!std::filesystem::exists(path)) {
    return metadata;
  }
  std::ifstream in(path);
  try {
    const json document = json::parse(in);
    const json& top = document.is_array() ? document.at(0) : document;
    ModelDescription& d = metadata.description;
    d.inputs = features(top.value("inputSchema", json::array()));
    d.outputs = features(top.value("outputSchema", json::array()));
    if (const auto it = top.find("userDefinedMetadata"); it != top.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        d.metadata[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
    d.author = text(top, "author");
    d.license = text(top, "license");
    d.version = text(top, "version");
    d.shortDescription = text(top, "shortDescription");
    metadata.defaultFunctionName = text(top, "defaultFunctionName");
    if (const auto it = top.find("functions"); it != top.end() && it->is_array()) {
      for (const json& function : *it) {
        metadata.functions[text(function, "name")] = {
            features(function.value("inputSchema", json::array())),
            features(function.value("outputSchema", json::array()))};
      }
    }
    metadata.present = true;
  } catch (const json::exception& error) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::loadFailed, {path, 0, error.what()});
  }
  return metadata;
}

}  // namespace modelruntime
