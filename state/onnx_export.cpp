/*
 * Turns a stored Network into a plain-data description of an ONNX graph, has the ONNX module check
 * and serialize it, and renders the same description as readable text. build_onnx_graph validates
 * the network and requires a leading Linear layer. model_spec then maps each layer to one node
 * while tracking the running width. The library returns the bytes, and describe prints the
 * description beside the library's IR version. write_onnx_file only adds writing those bytes to a
 * path. Calling onnx_library() here loads the ONNX module if no earlier call has done so.
 */
#include "state/onnx_export.hpp"

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "state/file_io.hpp"
#include "state/onnx_library.hpp"

namespace orvellan::state {

namespace {

// Parameter values are already row-major, the layout ONNX initializer data uses, so they go over
// in their stored order; float32 parameters are exported at double precision because their values
// are kept as doubles.
OnnxInitializer initializer(const std::string& name, const Parameter& p) {
  return {name, p.shape, p.values};
}

// A float attribute leaves the integer member at 0, and the module ignores it because is_float is
// set.
OnnxAttribute float_attribute(const char* name, float value) { return {name, true, value, 0}; }

OnnxAttribute int_attribute(const char* name, std::int64_t value) {
  return {name, false, 0.0f, value};
}

// Dimensions are joined with "x": {1, 10} gives "1x10", and empty dims give an empty string.
std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string out;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += "x";
    out += std::to_string(dims[i]);
  }
  return out;
}

std::string attribute_text(const OnnxAttribute& attr) {
  // The float is widened to double before formatting, so the text shows the value the FLOAT
  // attribute holds.
  if (attr.is_float) return attr.name + " = " + core::py_repr(static_cast<double>(attr.f));
  return attr.name + " = " + std::to_string(attr.i);
}

// The graph in the layout of the ONNX helper's printable form.
std::string describe(const OnnxModelSpec& model, std::int64_t ir_version) {
  std::string out = "graph " + model.graph_name + " (\n";
  out += "  %" + model.input_name + "[DOUBLE, " + dims_text(model.input_dims) + "]\n";
  out += ") initializers (\n";
  for (const auto& init : model.initializers)
    out += "  %" + init.name + "[DOUBLE, " + dims_text(init.dims) + "]\n";
  out += ") {\n";
  for (const auto& node : model.nodes) {
    out += "  %" + node.output + " = " + node.op_type;
    if (!node.attributes.empty()) {
      out += "[";
      for (std::size_t i = 0; i < node.attributes.size(); ++i) {
        if (i) out += ", ";
        out += attribute_text(node.attributes[i]);
      }
      out += "]";
    }
    out += "(";
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      if (i) out += ", ";
      out += "%" + node.inputs[i];
    }
    out += ")\n";
  }
  out += "  return %" + model.output_name + "\n}\n";
  out += "opset_import: ai.onnx " + std::to_string(model.opset) + ", ir_version " +
         std::to_string(ir_version) + "\n";
  return out;
}

// One Gemm per Linear layer, one Relu per ReLU layer, chained from the
// input to the output.
OnnxModelSpec model_spec(const Network& network) {
  // Precondition: the first layer is a Linear layer, which build_onnx_graph checks; otherwise
  // std::get would throw std::bad_variant_access.
  const std::int64_t input_width = std::get<LinearLayer>(network.layers.front()).in_features;
  OnnxModelSpec model;
  model.producer_name = "orvellan";
  model.opset = kOnnxOpset;
  model.graph_name = "main_graph";
  model.input_name = kOnnxInputName;
  model.input_dims = {1, input_width};
  std::string current = kOnnxInputName;
  // width is the column count of the value flowing between nodes. A Linear layer sets it to
  // out_features and a ReLU leaves it unchanged.
  std::int64_t width = input_width;
  for (std::size_t i = 0; i < network.layers.size(); ++i) {
    const std::string prefix = std::to_string(i);
    const bool last = i + 1 == network.layers.size();
    OnnxNode node;
    node.inputs.push_back(current);
    if (const auto* linear = std::get_if<LinearLayer>(&network.layers[i])) {
      // validate_network checks each layer on its own, so only this check makes sure consecutive
      // widths chain. Example: Linear(10,5), ReLU, Linear(4,2) reaches layer 2 with width 5 and
      // throws "mat1 and mat2 shapes cannot be multiplied (1x5 and 4x2)".
      if (linear->in_features != width) {
        throw core::ValueError(
            "mat1 and mat2 shapes cannot be multiplied (1x" + std::to_string(width) + " and " +
            std::to_string(linear->in_features) + "x" + std::to_string(linear->out_features) + ")");
      }
      node.op_type = "Gemm";
      node.name = "/" + prefix + "/Gemm";
      // Initializers are named by layer index, such as "0.weight" and "0.bias". The Gemm node
      // therefore has two inputs, or three when the layer has a bias.
      model.initializers.push_back(initializer(prefix + ".weight", linear->weight));
      node.inputs.push_back(prefix + ".weight");
      if (linear->bias) {
        model.initializers.push_back(initializer(prefix + ".bias", *linear->bias));
        node.inputs.push_back(prefix + ".bias");
      }
      // transB=1 makes Gemm multiply by the transposed weight, because the stored weight has shape
      // {out, in}. With alpha and beta at 1 the node computes x·Wᵀ + b.
      node.attributes = {float_attribute("alpha", 1.0f), float_attribute("beta", 1.0f),
                         int_attribute("transB", 1)};
      // Only the last node writes to the graph's output name, whether it is a Gemm or a Relu.
      // Earlier nodes get names such as "/0/Gemm_output_0", and the next node reads that name as
      // its input.
      current = last ? kOnnxOutputName : "/" + prefix + "/Gemm_output_0";
      width = linear->out_features;
    } else {
      node.op_type = "Relu";
      node.name = "/" + prefix + "/Relu";
      current = last ? kOnnxOutputName : "/" + prefix + "/Relu_output_0";
    }
    node.output = current;
    model.nodes.push_back(std::move(node));
  }
  model.output_name = kOnnxOutputName;
  // The output width is that of the last Linear layer, since any ReLU after it keeps the width.
  model.output_dims = {1, width};
  return model;
}

}  // namespace

OnnxGraph build_onnx_graph(const Network& network) {
  validate_network(network);
  // This check follows validate_network, because an empty network would leave model_spec without a
  // first layer to read.
  if (network.layers.empty() || !std::holds_alternative<LinearLayer>(network.layers.front())) {
    throw core::ValueError("the network's first layer is not a Linear layer with an input width");
  }
  const OnnxModelSpec model = model_spec(network);
  OnnxLibrary& library = onnx_library();
  OnnxGraph result;
  // A missing module raises ImportError inside onnx_library(). A graph the checker rejects, or one
  // that cannot be serialized, raises RuntimeError here.
  result.bytes = library.serialize_checked(model);
  // The text reports the same IR version that serialize_checked writes into the model.
  result.description = describe(model, library.ir_version());
  return result;
}

OnnxGraph write_onnx_file(const Network& network, const std::string& path) {
  OnnxGraph graph = build_onnx_graph(network);
  // The path is touched only after the graph has been built and checked, so a network that fails
  // either step writes nothing.
  write_file_replacing(path, graph.bytes);
  return graph;
}

}  // namespace orvellan::state
