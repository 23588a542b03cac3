// The ONNX module's side of state/onnx_library.hpp: the only code of the
// program that uses the ONNX protobuf classes and checker.
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <exception>

#include "core/errors.hpp"
#include "state/onnx_library.hpp"

namespace orvellan::state {
namespace {

// Declares a graph input or output as a DOUBLE tensor with a fixed value for every dimension. For
// example, dims {1, 10} give the shape [1, 10] with no symbolic sizes.
void set_tensor_type(onnx::ValueInfoProto* info, const std::string& name,
                     const std::vector<std::int64_t>& dims) {
  info->set_name(name);
  auto* tensor = info->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::DOUBLE);
  auto* shape = tensor->mutable_shape();
  for (auto d : dims) shape->add_dim()->set_dim_value(d);
}

// Values go into double_data in the given order. The checker accepts the model only when their
// count equals the product of dims, for example 50 values for dims {5, 10}.
void add_initializer(onnx::GraphProto* graph, const OnnxInitializer& init) {
  auto* tensor = graph->add_initializer();
  tensor->set_name(init.name);
  tensor->set_data_type(onnx::TensorProto::DOUBLE);
  for (auto d : init.dims) tensor->add_dims(d);
  for (double v : init.values) tensor->add_double_data(v);
}

// Each node gets exactly one output. Each attribute becomes FLOAT or INT according to is_float,
// and the other value member is not written.
void add_node(onnx::GraphProto* graph, const OnnxNode& spec) {
  auto* node = graph->add_node();
  node->set_op_type(spec.op_type);
  node->set_name(spec.name);
  for (const auto& input : spec.inputs) node->add_input(input);
  for (const auto& attribute : spec.attributes) {
    auto* attr = node->add_attribute();
    attr->set_name(attribute.name);
    if (attribute.is_float) {
      attr->set_type(onnx::AttributeProto::FLOAT);
      attr->set_f(attribute.f);
    } else {
      attr->set_type(onnx::AttributeProto::INT);
      attr->set_i(attribute.i);
    }
  }
  node->add_output(spec.output);
}

class ProtobufOnnxLibrary final : public OnnxLibrary {
 public:
  // This is the same constant that serialize_checked writes into the model, so callers can report
  // the version the bytes carry.
  std::int64_t ir_version() override { return onnx::IR_VERSION; }

  std::string serialize_checked(const OnnxModelSpec& spec) override {
    onnx::ModelProto model;
    model.set_ir_version(onnx::IR_VERSION);
    model.set_producer_name(spec.producer_name);
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(spec.opset);
    auto* graph = model.mutable_graph();
    graph->set_name(spec.graph_name);
    set_tensor_type(graph->add_input(), spec.input_name, spec.input_dims);
    // Initializers and nodes in the order the description lists them.
    for (const auto& init : spec.initializers) add_initializer(graph, init);
    for (const auto& node : spec.nodes) add_node(graph, node);
    set_tensor_type(graph->add_output(), spec.output_name, spec.output_dims);
    // The checker runs before serialization, so a malformed description never produces bytes. Its
    // message is carried into the RuntimeError.
    try {
      onnx::checker::check_model(model);
    } catch (const std::exception& e) {
      throw core::RuntimeError(std::string("the ONNX graph does not pass the checker: ") +
                               e.what());
    }
    std::string bytes;
    if (!model.SerializeToString(&bytes))
      throw core::RuntimeError("the ONNX graph could not be serialized");
    return bytes;
  }
};

}  // namespace
}  // namespace orvellan::state

// An unmangled, exported symbol, so the program can find it with dlsym by the name in
// kOnnxLibraryEntry. The function-local static is built on the first call and lives until the
// process exits, so every call returns the same instance.
extern "C" __attribute__((visibility("default"))) orvellan::state::OnnxLibrary*
orvellan_onnx_library_v1() {
  static orvellan::state::ProtobufOnnxLibrary library;
  return &library;
}
