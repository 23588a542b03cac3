#include "state/onnx_export.hpp"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "state/file_io.hpp"

namespace orvellan::state {

namespace {

void set_tensor_type(onnx::ValueInfoProto* info, const std::string& name,
                     const std::vector<std::int64_t>& dims) {
  info->set_name(name);
  auto* tensor = info->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::DOUBLE);
  auto* shape = tensor->mutable_shape();
  for (auto d : dims) shape->add_dim()->set_dim_value(d);
}

void add_initializer(onnx::GraphProto* graph, const std::string& name, const Parameter& p) {
  auto* tensor = graph->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(onnx::TensorProto::DOUBLE);
  for (auto d : p.shape) tensor->add_dims(d);
  for (double v : p.values) tensor->add_double_data(v);
}

void add_float_attribute(onnx::NodeProto* node, const char* name, float value) {
  auto* attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(onnx::AttributeProto::FLOAT);
  attr->set_f(value);
}

void add_int_attribute(onnx::NodeProto* node, const char* name, std::int64_t value) {
  auto* attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(value);
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string out;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += "x";
    out += std::to_string(dims[i]);
  }
  return out;
}

std::string attribute_text(const onnx::AttributeProto& attr) {
  if (attr.type() == onnx::AttributeProto::FLOAT) {
    return attr.name() + " = " + core::py_repr(static_cast<double>(attr.f()));
  }
  return attr.name() + " = " + std::to_string(attr.i());
}

// The graph in the layout of the ONNX helper's printable form.
std::string describe(const onnx::ModelProto& model, std::int64_t input_width) {
  const auto& graph = model.graph();
  std::string out = "graph " + graph.name() + " (\n";
  out += "  %" + graph.input(0).name() + "[DOUBLE, " + dims_text({1, input_width}) + "]\n";
  out += ") initializers (\n";
  for (const auto& init : graph.initializer()) {
    out += "  %" + init.name() + "[DOUBLE, " +
           dims_text(std::vector<std::int64_t>(init.dims().begin(), init.dims().end())) + "]\n";
  }
  out += ") {\n";
  for (const auto& node : graph.node()) {
    out += "  %" + node.output(0) + " = " + node.op_type();
    if (node.attribute_size() > 0) {
      out += "[";
      for (int i = 0; i < node.attribute_size(); ++i) {
        if (i) out += ", ";
        out += attribute_text(node.attribute(i));
      }
      out += "]";
    }
    out += "(";
    for (int i = 0; i < node.input_size(); ++i) {
      if (i) out += ", ";
      out += "%" + node.input(i);
    }
    out += ")\n";
  }
  out += "  return %" + graph.output(0).name() + "\n}\n";
  out += "opset_import: ai.onnx " + std::to_string(kOnnxOpset) + ", ir_version " +
         std::to_string(model.ir_version()) + "\n";
  return out;
}

}  // namespace

OnnxGraph build_onnx_graph(const Network& network) {
  validate_network(network);
  if (network.layers.empty() || !std::holds_alternative<LinearLayer>(network.layers.front())) {
    throw core::ValueError("the network's first layer is not a Linear layer with an input width");
  }
  const std::int64_t input_width = std::get<LinearLayer>(network.layers.front()).in_features;

  onnx::ModelProto model;
  model.set_ir_version(onnx::IR_VERSION);
  model.set_producer_name("orvellan");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(kOnnxOpset);
  auto* graph = model.mutable_graph();
  graph->set_name("main_graph");
  set_tensor_type(graph->add_input(), kOnnxInputName, {1, input_width});

  std::string current = kOnnxInputName;
  std::int64_t width = input_width;
  for (std::size_t i = 0; i < network.layers.size(); ++i) {
    const std::string prefix = std::to_string(i);
    const bool last = i + 1 == network.layers.size();
    auto* node = graph->add_node();
    if (const auto* linear = std::get_if<LinearLayer>(&network.layers[i])) {
      if (linear->in_features != width) {
        throw core::ValueError(
            "mat1 and mat2 shapes cannot be multiplied (1x" + std::to_string(width) + " and " +
            std::to_string(linear->in_features) + "x" + std::to_string(linear->out_features) + ")");
      }
      node->set_op_type("Gemm");
      node->set_name("/" + prefix + "/Gemm");
      node->add_input(current);
      add_initializer(graph, prefix + ".weight", linear->weight);
      node->add_input(prefix + ".weight");
      if (linear->bias) {
        add_initializer(graph, prefix + ".bias", *linear->bias);
        node->add_input(prefix + ".bias");
      }
      add_float_attribute(node, "alpha", 1.0f);
      add_float_attribute(node, "beta", 1.0f);
      add_int_attribute(node, "transB", 1);
      current = last ? kOnnxOutputName : "/" + prefix + "/Gemm_output_0";
      width = linear->out_features;
    } else {
      node->set_op_type("Relu");
      node->set_name("/" + prefix + "/Relu");
      node->add_input(current);
      current = last ? kOnnxOutputName : "/" + prefix + "/Relu_output_0";
    }
    node->add_output(current);
  }
  set_tensor_type(graph->add_output(), kOnnxOutputName, {1, width});

  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    throw core::RuntimeError(std::string("the ONNX graph does not pass the checker: ") + e.what());
  }
  OnnxGraph result;
  if (!model.SerializeToString(&result.bytes)) {
    throw core::RuntimeError("the ONNX graph could not be serialized");
  }
  result.description = describe(model, input_width);
  return result;
}

OnnxGraph write_onnx_file(const Network& network, const std::string& path) {
  OnnxGraph graph = build_onnx_graph(network);
  write_file_replacing(path, graph.bytes);
  return graph;
}

}  // namespace orvellan::state
