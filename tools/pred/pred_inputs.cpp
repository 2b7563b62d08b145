// qxdk-pred's input files: matched with the model inputs as qxdk-sim matches them, each file read
// whole into its input's batch or frame, as the values the compiled model takes or as the float
// values its quantisation-input layer quantises.
#include "tools/pred/pred_inputs.h"

#include <algorithm>
#include <cstring>

#include "common/report.h"
#include "march/make_march_config.h"
#include "reference/values.h"
#include "tools/resize/resize_tool.h"
#include "tools/sim/sim_options.h"

namespace qxdk {

namespace {

bool IsQuantisationInput(const qxir::Layer& layer) {
  return layer.GetLayerType() == qxir::Layer::QuantiInput || layer.GetLayerType() == qxir::Layer::SQuantiInput;
}

void RequireReadableType(const qxir::Tensor& tensor, const char* role) {
  if (reference::ElementBytes(tensor.element_type) == 0) {
    ReportErrorAndExit(role, tensor.name, " has no element type whose values a file can hold");
  }
}

// The bytes of `count` elements of `tensor`'s type in a file: the element bytes, or for a type
// narrower than a byte the elements packed, as many to a byte as it holds.
size_t FileBytes(const qxir::Tensor& tensor, size_t count) {
  if (const int bits = reference::NarrowBits(tensor.element_type); bits != 0) {
    return (count * static_cast<uint32_t>(bits) + 7) / 8;
  }
  return count * reference::ElementBytes(tensor.element_type);
}

size_t TensorBytes(const qxir::Tensor& tensor) {
  return reference::ElementCount(tensor.shape) * reference::ElementBytes(tensor.element_type);
}

// Stores the elements of the file bytes `read` into `value` from element `first` on. Packed
// elements fill each byte from its lowest bits up (the first of a pair of 4-bit elements in the low
// four bits), as the packed forms of the toolchain hold them; each is then one element of the
// tensor's record, sign-extended for a signed type.
void StoreFileElements(qxir::Tensor& value, size_t first, const std::vector<uint8_t>& read) {
  if (reference::NarrowBits(value.element_type) == 0) {
    const size_t element = reference::ElementBytes(value.element_type);
    if (!read.empty()) std::memcpy(value.data.data() + first * element, read.data(), read.size());
    return;
  }
  const auto bits = static_cast<uint32_t>(reference::NarrowBits(value.element_type));
  const size_t count = read.size() * 8 / bits;
  const size_t room = reference::ElementCount(value.shape) - first;
  for (size_t i = 0; i < count && i < room; ++i) {
    const size_t bit = i * bits;
    const uint32_t field = (static_cast<uint32_t>(read[bit / 8]) >> (bit % 8)) & ((1u << bits) - 1);
    const bool negative = reference::MinValue(value.element_type) < 0 && (field >> (bits - 1)) != 0;
    reference::SetInt(value, first + i, negative ? static_cast<int64_t>(field) - (int64_t{1} << bits) : field);
  }
}

std::string ShapeText(const std::vector<uint32_t>& shape) {
  std::string text;
  for (const uint32_t d : shape) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text;
}

// The values of a resizer input from its image file: the march's resize of its region (by
// default the input's H x W at the image's top left corner) to the input's extent, each byte less
// 128; an NV12 result gives each position its Y and the U and V of its 2 x 2 block. With
// `raw_bytes` (a first-generation pyramid input, whose load copies the image's bytes into the
// feature as they are) each byte is read as an int8 value instead.
qxir::Tensor ImageInputValues(const InputFileRecord& record, const qxir::Tensor& input, uint32_t march,
                              bool raw_bytes) {
  const std::vector<uint32_t>& shape = input.shape;
  if (shape.size() != 4 || shape[0] != 1 || (shape[3] != 1 && shape[3] != 3)) {
    ReportErrorAndExit("image file ", record.path, " feeds model input ", input.name, " of shape ", ShapeText(shape),
                       ", which is not 1 x H x W x 1 (gray) or 1 x H x W x 3 (NV12)");
  }
  if (march == kMarchUnset) {
    ReportErrorAndExit("image file ", record.path, " feeds model input ", input.name,
                       ": --march names the resizer that makes its values");
  }
  const uint32_t out_h = shape[1];
  const uint32_t out_w = shape[2];
  if (out_h < 2 || out_w < 2) {
    ReportErrorAndExit("model input ", input.name, " fed by image file ", record.path, " is ", out_h, " x ", out_w,
                       ": a resize makes at least 2 x 2 values");
  }
  ResizeRequest request;
  request.march = march;
  request.src_height = record.image_height != 0 ? record.image_height : out_h;
  request.src_width = record.image_width != 0 ? record.image_width : out_w;
  request.dst_height = out_h;
  request.dst_width = out_w;
  request.roi_top = record.roi_top;
  request.roi_left = record.roi_left;
  // Without a region qxdk-sim hands the runtime one of the input's own H x W at the given corner,
  // not the whole image: the reference takes the same region.
  request.roi_height = record.roi_height != 0 ? record.roi_height : out_h;
  request.roi_width = record.roi_width != 0 ? record.roi_width : out_w;
  // qxdk-sim reads rows of the width unless a stride is given.
  request.stride = record.stride_given != 0 ? record.stride : request.src_width;
  request.stride_given = true;
  request.march_config = MakeMarchConfig(march);
  std::vector<uint8_t> image = ReadResizeInput(record.path, request);
  const bool colour = shape[3] == 3;
  if (request.is_nv12 != colour) {
    ReportErrorAndExit("image file ", record.path, " is ", request.is_nv12 ? "an NV12" : "a gray",
                       " image, model input ", input.name, " takes ", colour ? "an NV12" : "a gray", " one");
  }
  const std::vector<uint8_t> out = ResizeImage(request, image);
  const size_t plane = size_t{out_h} * out_w;
  const size_t chroma_w = (out_w + 1) / 2;
  const bool nv12 = colour && out.size() == plane + size_t{(out_h + 1) / 2} * chroma_w * 2;
  if (!nv12 && out.size() != plane * shape[3]) {
    QXDK_INTERNAL_ERROR("the resize of ", record.path, " gave ", out.size(), " bytes for ", out_h, " x ", out_w);
  }
  qxir::Tensor value = input;
  value.data.assign(plane * shape[3], 0);
  for (size_t r = 0; r < out_h; ++r) {
    for (size_t c = 0; c < out_w; ++c) {
      for (size_t k = 0; k < shape[3]; ++k) {
        const size_t at = !nv12    ? (r * out_w + c) * shape[3] + k
                          : k == 0 ? r * out_w + c
                                   : plane + ((r / 2) * chroma_w + c / 2) * 2 + (k - 1);
        reference::SetInt(value, (r * out_w + c) * shape[3] + k,
                          raw_bytes ? int64_t{static_cast<int8_t>(out[at])} : int64_t{out[at]} - 128);
      }
    }
  }
  return value;
}

}  // namespace

ShapeNhwc NhwcOfShape(const std::vector<uint32_t>& shape) {
  uint32_t dims[4] = {1, 1, 1, 1};
  const size_t rank = shape.size();
  for (size_t i = 0; i < rank && i < 3; ++i) dims[3 - i] = shape[rank - 1 - i];
  for (size_t i = 0; i + 3 < rank; ++i) dims[0] *= shape[i];
  return {dims[0], dims[1], dims[2], dims[3]};
}

std::vector<uint8_t> InputFileBytes(const qxir::Tensor& value) {
  const size_t count = reference::ElementCount(value.shape);
  if (reference::NarrowBits(value.element_type) == 0) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data.data());
    return std::vector<uint8_t>(bytes, bytes + std::min(value.data.size(), TensorBytes(value)));
  }
  const auto bits = static_cast<uint32_t>(reference::NarrowBits(value.element_type));
  std::vector<uint8_t> packed(FileBytes(value, count), 0);
  for (size_t i = 0; i < count; ++i) {
    const size_t bit = i * bits;
    const auto field = static_cast<uint32_t>(reference::GetInt(value, i)) & ((1u << bits) - 1);
    packed[bit / 8] = static_cast<uint8_t>(packed[bit / 8] | (field << (bit % 8)));
  }
  return packed;
}

std::vector<PredInput> PredInputsOf(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                    const std::vector<std::shared_ptr<qxir::Tensor>>& inputs) {
  std::vector<PredInput> result;
  for (const auto& input : inputs) {
    PredInput entry{input, nullptr};
    const qxir::Layer* reader = nullptr;
    size_t readers = 0;
    for (const auto& layer : layers) {
      for (const auto& t : layer->input_tensors) {
        if (t && t->name == input->name) {
          reader = layer.get();
          ++readers;
          break;
        }
      }
    }
    // Only where the compile can fold the layer away: it is the input's one reader and quantises
    // float data into an integer type.
    const bool is_float = input->element_type == qxir::Tensor::F32 || input->element_type == qxir::Tensor::F64;
    if (readers == 1 && is_float && IsQuantisationInput(*reader) && reader->input_tensors.size() == 1 &&
        reader->output_tensors.size() == 1 && reader->output_tensors[0] &&
        reference::IsIntegerType(reader->output_tensors[0]->element_type)) {
      entry.quantised = reader->output_tensors[0];
    }
    result.push_back(std::move(entry));
  }
  return result;
}

reference::TensorValues ReadPredInputs(const std::vector<std::string>& files,
                                       const std::vector<std::shared_ptr<qxir::Tensor>>& inputs) {
  std::vector<PredInput> plain;
  for (const auto& input : inputs) plain.push_back({input, nullptr});
  return ReadPredInputs(files, plain);
}

reference::TensorValues ReadPredInputs(const std::vector<std::string>& files, const std::vector<PredInput>& inputs,
                                       const PredImages& images) {
  std::vector<ModelInputInfo> infos;
  for (const PredInput& input : inputs) {
    if (input.quantised) {
      RequireReadableType(*input.quantised, "model input ");
    } else {
      RequireReadableType(*input.tensor, "model input ");
    }
    infos.push_back({NhwcOfShape(input.tensor->shape), 0});
  }
  const std::vector<InputFileRecord> records = BuildInputFileRecords(files, infos, images.options);
  reference::TensorValues values;
  std::vector<bool> from_image(inputs.size(), false);
  for (const InputFileRecord& record : records) {
    if (!IsImageFileName(record.path)) continue;
    const qxir::Tensor& input = *inputs.at(record.input_index).tensor;
    if (from_image[record.input_index]) {
      ReportErrorAndExit("model input ", input.name, " takes one image file, ", record.path, " is another");
    }
    from_image[record.input_index] = true;
    const bool pyramid = record.input_index < images.input_sources.size() &&
                         images.input_sources[record.input_index] == kInputSourcePyramid;
    const bool first_generation = images.march == kMarchQ7 || images.march == kMarchQ7A;
    values.insert_or_assign(input.name, ImageInputValues(record, input, images.march, pyramid && first_generation));
  }
  // One file per input holds the whole batch; otherwise each file is one frame.
  const bool whole_batches = files.size() == inputs.size();

  // Per input: the form its first file took (true: quantised), the name of that file, and its
  // values once the form is known.
  std::vector<int> forms(inputs.size(), -1);
  std::vector<std::string> first_files(inputs.size());
  std::vector<qxir::Tensor> filled(inputs.size());
  for (const InputFileRecord& record : records) {
    if (from_image[record.input_index]) continue;
    const PredInput& input = inputs.at(record.input_index);
    const uint32_t frames = infos[record.input_index].valid.n;
    const auto share = [&](const qxir::Tensor& t) {
      const size_t count = reference::ElementCount(t.shape);
      return FileBytes(t, whole_batches ? count : count / frames);
    };
    std::vector<size_t> accepted;
    if (input.quantised) accepted.push_back(share(*input.quantised));
    accepted.push_back(share(*input.tensor));
    if (accepted.size() == 2 && accepted[0] == accepted[1]) accepted.pop_back();
    const std::vector<uint8_t> read = ReadWholeFile(record.path, accepted);
    const bool quantised = input.quantised != nullptr && read.size() == accepted[0];
    int& form = forms[record.input_index];
    if (form == -1) {
      form = quantised ? 1 : 0;
      first_files[record.input_index] = record.path;
      filled[record.input_index] = quantised ? *input.quantised : *input.tensor;
      filled[record.input_index].data.assign(TensorBytes(filled[record.input_index]), 0);
    } else if (form != (quantised ? 1 : 0)) {
      const std::string float_form =
          std::string(qxir::ElementTypeName(input.tensor->element_type)) + " values of " + input.tensor->name;
      const std::string quantised_form =
          std::string(qxir::ElementTypeName(input.quantised->element_type)) + " values of " + input.quantised->name;
      ReportErrorAndExit("the input files of model input ", input.tensor->name,
                         " hold different forms: ", first_files[record.input_index], " holds ",
                         form == 1 ? quantised_form : float_form, ", ", record.path, " holds ",
                         quantised ? quantised_form : float_form, "; give every file of an input in one form");
    }
    qxir::Tensor& value = filled[record.input_index];
    const size_t frame_elements = reference::ElementCount(value.shape) / frames;
    StoreFileElements(value, record.batch_index * frame_elements, read);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (from_image[i]) continue;
    if (forms[i] == -1) {
      // An input no file names keeps zeros, as before any file is read.
      filled[i] = *inputs[i].tensor;
      filled[i].data.assign(TensorBytes(filled[i]), 0);
    }
    std::string name = filled[i].name;
    values.insert_or_assign(std::move(name), std::move(filled[i]));
  }
  return values;
}

std::vector<std::shared_ptr<qxir::Layer>> LayersToEvaluate(const std::vector<std::shared_ptr<qxir::Layer>>& layers,
                                                           const reference::TensorValues& values) {
  std::vector<std::shared_ptr<qxir::Layer>> kept;
  for (const auto& layer : layers) {
    const bool given = IsQuantisationInput(*layer) && layer->output_tensors.size() == 1 && layer->output_tensors[0] &&
                       values.count(layer->output_tensors[0]->name) != 0;
    if (!given) kept.push_back(layer);
  }
  return kept;
}

}  // namespace qxdk
