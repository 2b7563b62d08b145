// The evaluation of a whole model: inputs and constants first, then every layer once all the
// tensors it reads are known, through the evaluator its kind's table row names.
#include "reference/evaluate.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "common/report.h"
#include "qxir/constant_bytes.h"
#include "reference/evaluator.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

std::string LayerText(const qxir::Layer& layer) {
  return "layer " + layer.name + " (" + qxir::LayerTypeName(layer.GetLayerType()) + ")";
}

// The names of every tensor some layer writes.
std::set<std::string> WrittenNames(const LayerList& model) {
  // Empty output slots are skipped, and a name that several layers write appears once. The layer
  // pointers are dereferenced unchecked, so a caller must have ruled out null layers first, as
  // Evaluate does.
  std::set<std::string> written;
  for (const auto& layer : model) {
    for (const auto& t : layer->output_tensors) {
      if (t) written.insert(t->name);
    }
  }
  return written;
}

}  // namespace

std::vector<std::shared_ptr<qxir::Tensor>> ModelInputs(const LayerList& model) {
  const std::set<std::string> written = WrittenNames(model);
  std::set<std::string> seen;
  std::vector<std::shared_ptr<qxir::Tensor>> inputs;
  for (const auto& layer : model) {
    for (const auto& t : layer->input_tensors) {
      // A tensor that carries contents is a constant and one with a writer is an intermediate
      // value, so neither is asked of the caller.
      if (!t || !t->data.empty() || written.count(t->name) != 0) continue;
      // Names identify tensors here, so when several records share a name, the first one read
      // supplies the shape and element type that Evaluate checks the given values against.
      if (seen.insert(t->name).second) inputs.push_back(t);
    }
  }
  return inputs;
}

std::vector<std::shared_ptr<qxir::Tensor>> ModelOutputs(const LayerList& model) {
  std::set<std::string> seen;
  std::vector<std::shared_ptr<qxir::Tensor>> outputs;
  for (const auto& layer : model) {
    for (const auto& t : layer->output_tensors) {
      // The flag is tested before the insertion, so an unflagged record does not use up its name.
      if (t && t->is_model_output && seen.insert(t->name).second) outputs.push_back(t);
    }
  }
  return outputs;
}

LayerValues::LayerValues(const qxir::Layer& layer, const TensorValues& known, const ModelLinks* links, uint32_t march)
    : layer_(layer), known_(known), links_(links), march_(march) {
  for (const auto& t : layer.output_tensors) {
    if (!t) Fail("an output slot holds no tensor");
    // The record is copied, so an evaluator fills the copy and the model's own tensors stay
    // unchanged.
    qxir::Tensor out = *t;
    const std::size_t bytes = ElementBytes(out.element_type);
    if (bytes == 0) Fail("output " + out.name + " has no element type the evaluation holds");
    // An evaluator may leave elements unwritten and rely on them being 0, as EvaluateGather does
    // for slots without a point. A shape of [1, 2, 2, 3] with 2-byte elements gives 24 bytes.
    out.data.assign(ElementCount(out.shape) * bytes, 0);
    outputs_.push_back(std::move(out));
  }
}

bool LayerValues::HasInput(std::size_t i) const {
  return i < layer_.input_tensors.size() && layer_.input_tensors[i] != nullptr;
}

const qxir::Tensor& LayerValues::Input(std::size_t i) const {
  if (!HasInput(i)) Fail("input " + std::to_string(i) + " is missing");
  // The result refers into the map passed as `known`, which must outlive this object. Evaluate
  // adds the layer's outputs to that map only after the evaluator has returned.
  const auto found = known_.find(layer_.input_tensors[i]->name);
  if (found == known_.end()) Fail("input " + layer_.input_tensors[i]->name + " has no values");
  return found->second;
}

bool LayerValues::SoleReaderOfConvolutionOutput(std::size_t i) const {
  if (links_ == nullptr || !HasInput(i)) return false;
  const std::string& name = layer_.input_tensors[i]->name;
  const auto writer = links_->writer.find(name);
  const auto readers = links_->readers.find(name);
  // The reader count includes this layer, since slot `i` is one of its own inputs, so a count of 1
  // means that no other layer reads the tensor.
  if (writer == links_->writer.end() || readers == links_->readers.end() || readers->second != 1) return false;
  const qxir::Layer& w = *writer->second;
  // The writer map covers every output of a layer, so a convolution's second output would get this
  // far; only the first one qualifies.
  if (w.output_tensors.empty() || w.output_tensors.front() == nullptr || w.output_tensors.front()->name != name) {
    return false;
  }
  switch (w.GetLayerType()) {
    case qxir::Layer::Convolution:
    case qxir::Layer::Deconvolution:
    case qxir::Layer::SConvolution:
    case qxir::Layer::SLinear:
    case qxir::Layer::SDeconvolution:
    case qxir::Layer::Conv3D:
      return true;
    default:
      return false;
  }
}

qxir::Tensor& LayerValues::Output(std::size_t i) {
  if (i >= outputs_.size()) Fail("output " + std::to_string(i) + " is missing");
  return outputs_[i];
}

void LayerValues::Fail(const std::string& message) const { ReportErrorAndExit(LayerText(layer_), ": ", message); }

LayerEvaluator FindEvaluator(qxir::Layer::layer_type_t kind) {
  // Each row of evaluators.def expands to one case that returns the function's address, so
  // supporting a further kind takes a row there and no change here. Two rows for one kind would
  // not compile, as case labels must differ.
  switch (kind) {
#define QXDK_REFERENCE_EVALUATOR(type_name, function) \
  case qxir::Layer::type_name:                        \
    return &function;
#include "reference/evaluators.def"
    default:
      return nullptr;
  }
}

Evaluation Evaluate(const LayerList& model, const TensorValues& inputs, const EvaluateOptions& options) {
  Evaluation result;
  // Every tensor a layer writes, checked for a second writer before anything is computed.
  std::set<std::string> written;
  for (const auto& layer : model) {
    // This has to come before ModelInputs and the later loops, which dereference every layer
    // without a test.
    if (!layer) ReportErrorAndExit("the model holds an empty layer");
    for (const auto& t : layer->output_tensors) {
      if (t && !written.insert(t->name).second) {
        ReportErrorAndExit(LayerText(*layer), ": tensor ", t->name, " is written by two layers");
      }
    }
  }
  for (const auto& input : ModelInputs(model)) {
    const auto given = inputs.find(input->name);
    if (given == inputs.end()) ReportErrorAndExit("model input ", input->name, " has no values");
    // Name, shape, scales and flags come from the model's record; only the bytes are taken from
    // the caller, so a different shape with the same byte count is accepted.
    qxir::Tensor value = *input;
    const std::size_t want = ElementCount(input->shape) * ElementBytes(input->element_type);
    if (given->second.element_type != input->element_type || given->second.data.size() != want) {
      ReportErrorAndExit("model input ", input->name, " needs ", want, " bytes of ",
                         qxir::ElementTypeName(input->element_type), ", the values given hold ",
                         given->second.data.size(), " bytes of ", qxir::ElementTypeName(given->second.element_type));
    }
    value.data = given->second.data;
    result.tensors.emplace(input->name, std::move(value));
  }
  // A constant's contents must fill its shape: the evaluators index them by the shape alone.
  if (const std::string fault = qxir::ConstantBytesFault(model); !fault.empty()) ReportErrorAndExit(fault);
  for (const auto& layer : model) {
    for (const auto& t : layer->input_tensors) {
      // A tensor with contents that some layer also writes is left out, so its readers wait for
      // the computed values. For a constant read by several layers, emplace keeps the first
      // record.
      if (t && !t->data.empty() && written.count(t->name) == 0) result.tensors.emplace(t->name, *t);
    }
  }

  ModelLinks links;
  for (const auto& layer : model) {
    for (const auto& t : layer->output_tensors) {
      if (t) links.writer.emplace(t->name, layer.get());
    }
    // A fresh set per layer makes the count one of layers, not of slots: a layer that reads the
    // same tensor in two slots adds 1. SoleReaderOfConvolutionOutput depends on this.
    std::set<std::string> read;
    for (const auto& t : layer->input_tensors) {
      if (t && read.insert(t->name).second) ++links.readers[t->name];
    }
  }

  // Layers in model order where they can run; a pass that runs none with some left is a cycle or
  // a tensor nothing writes.
  std::vector<bool> done(model.size(), false);
  std::size_t left = model.size();
  // A layer sees the outputs of layers run earlier in the same pass, so a model already in
  // dependency order finishes in one. If B reads A's output but is listed first, the first pass
  // skips B and runs A, the second runs B, and `order` lists A's outputs before B's.
  while (left != 0) {
    std::size_t ran = 0;
    for (std::size_t k = 0; k < model.size(); ++k) {
      if (done[k]) continue;
      const qxir::Layer& layer = *model[k];
      bool ready = true;
      for (const auto& t : layer.input_tensors) {
        // An empty slot does not hold a layer back; an evaluator that needs it fails through
        // LayerValues::Input.
        if (t && result.tensors.count(t->name) == 0) ready = false;
      }
      if (!ready) continue;
      const LayerEvaluator evaluate = FindEvaluator(layer.GetLayerType());
      if (evaluate == nullptr) {
        ReportErrorAndExit(LayerText(layer), ": not evaluated: ", qxir::LayerTypeName(layer.GetLayerType()));
      }
      LayerValues values(layer, result.tensors, &links, options.march);
      evaluate(layer, values);
      for (qxir::Tensor& out : values.TakeOutputs()) {
        result.order.push_back(out.name);
        // The key needs its own string, because `out`, including its name, is moved into the map
        // in the same call.
        std::string name = out.name;
        result.tensors.insert_or_assign(std::move(name), std::move(out));
      }
      done[k] = true;
      --left;
      ++ran;
    }
    // Each remaining layer was held back by at least one tensor without values, so the search
    // below finds one and ends the evaluation; the outer loop cannot spin without progress.
    if (ran == 0) {
      for (std::size_t k = 0; k < model.size(); ++k) {
        if (done[k]) continue;
        for (const auto& t : model[k]->input_tensors) {
          if (t && result.tensors.count(t->name) == 0) {
            ReportErrorAndExit(LayerText(*model[k]), ": input ", t->name,
                               written.count(t->name) != 0 ? " is written by a layer that depends on it"
                                                           : " is written by no layer and is no model input");
          }
        }
      }
    }
  }
  return result;
}

}  // namespace qxdk::reference
