// The one door to the ONNX library (libonnx and protobuf): the graph is
// described here as plain data, and the module liborvellan_onnx.so
// (state/onnx/) turns the description into the library's ModelProto, runs
// its checker and serializes it. The module is opened beside the executable
// on the first call of onnx_library() (state/program_module.hpp), so only an
// export loads the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvellan::state {

struct OnnxAttribute {
  std::string name;
  bool is_float = false;  // FLOAT with `f`, else INT with `i`
  float f = 0.0f;
  std::int64_t i = 0;
};

struct OnnxNode {
  std::string op_type;
  std::string name;
  std::vector<std::string> inputs;
  std::string output;
  std::vector<OnnxAttribute> attributes;
};

// A DOUBLE tensor.
struct OnnxInitializer {
  std::string name;
  std::vector<std::int64_t> dims;
  std::vector<double> values;
};

// A model of one graph with one DOUBLE input and one DOUBLE output.
struct OnnxModelSpec {
  std::string producer_name;
  std::int64_t opset = 0;  // of the default domain
  std::string graph_name;
  std::string input_name;
  std::vector<std::int64_t> input_dims;
  std::string output_name;
  std::vector<std::int64_t> output_dims;
  std::vector<OnnxInitializer> initializers;
  std::vector<OnnxNode> nodes;
};

class OnnxLibrary {
 public:
  virtual ~OnnxLibrary() = default;

  // The IR version the library writes.
  virtual std::int64_t ir_version() = 0;
  // The serialized ModelProto. RuntimeError when the model does not pass
  // the checker or cannot be serialized.
  virtual std::string serialize_checked(const OnnxModelSpec& spec) = 0;
};

// The module's exported function that returns its library (a C symbol).
inline constexpr const char* kOnnxLibraryEntry = "orvellan_onnx_library_v1";

// The library, the module loaded on the first call (thread-safe; it stays
// loaded). ImportError naming the module file and the loader's reason when
// it cannot be loaded.
OnnxLibrary& onnx_library();

// Whether this process has loaded the module.
bool onnx_library_loaded();

}  // namespace orvellan::state
