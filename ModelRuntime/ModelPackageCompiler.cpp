/*
 * Converts a model package into the compiled folder the loader reads. It locates the protobuf
 * model file and the weights folder, from Manifest.json when present. It then splits the
 * protobuf's top-level fields into the specification version, the model description and the ML
 * program, writing the description as metadata.json and the program as model.mil text. Defaults of
 * optional inputs, gathered while reading the description, are handed to the program printer. The
 * result is `<stem>.mlmodelc` under outputFolder, with the weights copied in, and its path is
 * returned.
 */
#include "ModelRuntime/ModelPackageCompiler.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/ProgramPrinter.h"
#include "ModelRuntime/ProtobufReader.h"

namespace modelruntime {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::byte> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  if (!raw.empty()) {
    std::memcpy(bytes.data(), raw.data(), raw.size());
  }
  return bytes;
}

// Paths of the protobuf model file and the weights folder, from the manifest when present.
std::pair<fs::path, fs::path> packagePaths(const fs::path& package) {
  const fs::path data = package / "Data";
  fs::path model = data / "com.apple.CoreML" / "model.mlmodel";
  fs::path weights = data / "com.apple.CoreML" / "weights";
  const fs::path manifestPath = package / "Manifest.json";
  if (fs::exists(manifestPath)) {
    std::ifstream in(manifestPath);
    const json manifest = json::parse(in);
    const json& items = manifest.at("itemInfoEntries");
    const std::string root = manifest.value("rootModelIdentifier", "");
    for (const auto& [id, item] : items.items()) {
      const fs::path relative = item.value("path", "");
      // Rejects any manifest path that has a `..` component or is absolute, so the model and
      // weights paths it sets stay under Data.
      for (const auto& part : relative) {
        if (part == ".." || relative.is_absolute()) {
          throw std::runtime_error("manifest path leaves the package");
        }
      }
      // The item whose identifier equals rootModelIdentifier is the model file, and an item named
      // weights sets the weights folder; a later matching item overrides an earlier one.
      if (id == root) {
        model = data / relative;
      } else if (item.value("name", "") == "weights") {
        weights = data / relative;
      }
    }
  }
  return {model, weights};
}

// Maps the array's dataType code to a name readModelMetadata spells; any unlisted code is written
// as Float32.
const char* dataTypeName(std::int64_t code) {
  switch (code) {
    case 65552:
      return "Float16";
    case 131104:
      return "Int32";
    case 65600:
      return "Double";
    default:
      return "Float32";
  }
}

// The allowed shapes of an input: repeated Shape { repeated int64 shape = 1 } shapes = 1.
json enumeratedShapes(std::span<const std::byte> bytes) {
  json shapes = json::array();
  ProtobufReader reader(bytes);
  ProtobufField field;
  while (reader.next(field)) {
    if (field.number != 1) {
      continue;
    }
    std::vector<std::int64_t> shape;
    // Each Shape message's field 1 holds the dimensions and other fields are skipped; a Shape with
    // none gives an empty list.
    ProtobufReader dims(field.bytes);
    ProtobufField d;
    while (dims.next(d)) {
      if (d.number == 1) {
        ProtobufReader::appendVarints(d, shape);
      }
    }
    shapes.push_back(shape);
  }
  return shapes;
}

// Per-axis [lower, upper] bounds: repeated SizeRange { lowerBound = 1, upperBound = 2 } = 1;
// an upper bound of -1 means unbounded.
json shapeRanges(std::span<const std::byte> bytes) {
  json ranges = json::array();
  ProtobufReader reader(bytes);
  ProtobufField field;
  while (reader.next(field)) {
    if (field.number != 1) {
      continue;
    }
    // A bound missing from the message stays 0; for example, a SizeRange with only lowerBound 50
    // gives [50, 0].
    std::int64_t bounds[2] = {0, 0};
    ProtobufReader range(field.bytes);
    ProtobufField r;
    while (range.next(r)) {
      if (r.number == 1 || r.number == 2) {
        bounds[r.number - 1] = static_cast<std::int64_t>(r.value);
      }
    }
    ranges.push_back({bounds[0], bounds[1]});
  }
  return ranges;
}

json feature(std::span<const std::byte> bytes,
             std::vector<std::pair<std::string, double>>& defaults) {
  // These defaults match what readModelMetadata expects: "0"/"1" strings for flags and a
  // JSON-spelled shape string. A feature without an array type therefore still reads as Float32
  // with an empty shape.
  json entry{{"type", "MultiArray"},   {"isOptional", "0"},     {"hasShapeFlexibility", "0"},
             {"shortDescription", ""}, {"dataType", "Float32"}, {"shape", "[]"}};
  ProtobufReader reader(bytes);
  ProtobufField field;
  std::optional<double> defaultValue;
  while (reader.next(field)) {
    if (field.number == 1) {
      entry["name"] = field.text();
    } else if (field.number == 2) {
      entry["shortDescription"] = field.text();
    } else if (field.number == 3) {
      ProtobufReader type(field.bytes);
      ProtobufField t;
      while (type.next(t)) {
        if (t.number == 1000) {
          entry["isOptional"] = t.value ? "1" : "0";
        } else if (t.number == 5) {
          // Inside the multi-array type, field 1 gives dims and field 2 the element type. Fields
          // 41, 51 and 61 give a default stored as int32, float bits or double bits, with the last
          // one read winning. Field 21 gives enumerated shapes and field 31 per-axis ranges, and
          // either one flags shape flexibility.
          ProtobufReader array(t.bytes);
          ProtobufField a;
          std::vector<std::int64_t> shape;
          while (array.next(a)) {
            if (a.number == 1) {
              ProtobufReader::appendVarints(a, shape);
            } else if (a.number == 2) {
              entry["dataType"] = dataTypeName(static_cast<std::int64_t>(a.value));
            } else if (a.number == 41) {
              defaultValue = static_cast<double>(static_cast<std::int32_t>(a.value));
            } else if (a.number == 51) {
              float v;
              const auto bits = static_cast<std::uint32_t>(a.value);
              std::memcpy(&v, &bits, 4);
              defaultValue = v;
            } else if (a.number == 61) {
              double v;
              std::memcpy(&v, &a.value, 8);
              defaultValue = v;
            } else if (a.number == 21) {
              entry["hasShapeFlexibility"] = "1";
              entry["enumeratedShapes"] = enumeratedShapes(a.bytes).dump();
            } else if (a.number == 31) {
              entry["hasShapeFlexibility"] = "1";
              entry["shapeRange"] = shapeRanges(a.bytes).dump();
            }
          }
          // Written as a string such as "[1,80]" rather than as an array, because
          // readModelMetadata parses the shape string again.
          entry["shape"] = json(shape).dump();
        }
      }
    }
  }
  // Only optional features with a default are passed on; a default on a required input or on an
  // output is dropped.
  if (defaultValue && entry["isOptional"] == "1") {
    defaults.emplace_back(entry.value("name", ""), *defaultValue);
  }
  return entry;
}

json metadataOf(std::span<const std::byte> description, std::int64_t specificationVersion,
                std::vector<std::pair<std::string, double>>& defaults) {
  json inputs = json::array();
  json outputs = json::array();
  json top{{"metadataOutputVersion", "3.0"},
           {"specificationVersion", specificationVersion},
           {"modelType", {{"name", "MLModelType_mlProgram"}}},
           {"stateSchema", json::array()},
           {"userDefinedMetadata", json::object()}};
  ProtobufReader reader(description);
  ProtobufField field;
  while (reader.next(field)) {
    if (field.number == 1) {
      inputs.push_back(feature(field.bytes, defaults));
    } else if (field.number == 10) {
      outputs.push_back(feature(field.bytes, defaults));
    } else if (field.number == 21) {
      top["defaultFunctionName"] = field.text();
    } else if (field.number == 100) {
      ProtobufReader meta(field.bytes);
      ProtobufField m;
      // Index 0 is unused, so field numbers 1 to 4 index their key directly; for example, field 3
      // writes author.
      static const char* kKeys[] = {"", "shortDescription", "version", "author", "license"};
      while (meta.next(m)) {
        if (m.number >= 1 && m.number <= 4) {
          top[kKeys[m.number]] = m.text();
        } else if (m.number == 100) {
          ProtobufReader pair(m.bytes);
          ProtobufField p;
          std::string key, value;
          while (pair.next(p)) {
            (p.number == 1 ? key : value) = p.text();
          }
          top["userDefinedMetadata"][key] = value;
        }
      }
    }
  }
  top["inputSchema"] = inputs;
  top["outputSchema"] = outputs;
  // Wrapped in a one-element array, which readModelMetadata unwraps by taking the first element.
  // No `functions` list is written, so ModelMetadata::functions stays empty for compiled folders.
  return json::array({top});
}

}  // namespace

std::string compileModelPackage(const std::string& packagePath, const std::string& outputFolder) {
  const fs::path package(packagePath);
  try {
    const auto [modelPath, weightsPath] = packagePaths(package);
    const std::vector<std::byte> model = readFile(modelPath);
    std::int64_t specificationVersion = 0;
    std::span<const std::byte> description;
    std::span<const std::byte> program;
    ProtobufReader reader(model);
    ProtobufField field;
    // Among the top-level fields, 1 is the specification version, 2 the model description and 502
    // the ML program; if a field repeats, the last copy wins.
    while (reader.next(field)) {
      if (field.number == 1) {
        specificationVersion = static_cast<std::int64_t>(field.value);
      } else if (field.number == 2) {
        description = field.bytes;
      } else if (field.number == 502) {
        program = field.bytes;
      }
    }
    if (program.empty()) {
      throw std::runtime_error("the package holds no ML program");
    }
    std::vector<std::pair<std::string, double>> defaults;
    const json metadata = metadataOf(description, specificationVersion, defaults);
    // The description is read first because the defaults it collects are an argument of
    // printProgram.
    const std::string text = printProgram(program, specificationVersion >= 9, defaults);
    // A path ending in a separator has an empty filename, so the parent's name is used:
    // "enc.mlpackage/" gives "enc.mlpackage", whose stem "enc" names "enc.mlmodelc".
    std::string stem = package.filename().string();
    if (stem.empty()) {
      stem = package.parent_path().filename().string();
    }
    stem = fs::path(stem).stem().string();
    const fs::path out = fs::path(outputFolder) / (stem + ".mlmodelc");
    fs::create_directories(out);
    std::ofstream(out / "model.mil", std::ios::binary) << text;
    std::ofstream(out / "metadata.json") << metadata.dump(2);
    // A package without a weights folder gives a compiled folder without one; files already in the
    // output folder are overwritten.
    if (fs::exists(weightsPath)) {
      fs::copy(weightsPath, out / "weights",
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    return out.string();
  } catch (const ModelRuntimeError&) {
    throw;
  } catch (const std::exception& error) {
    throw ModelRuntimeError(ModelRuntimeErrorCase::compileFailed, {packagePath, error.what()});
  }
}

}  // namespace modelruntime
