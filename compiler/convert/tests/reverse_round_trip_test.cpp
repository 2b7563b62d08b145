// The round trip of every layer kind that the forward conversion takes: a small model of the kind
// (its feature inputs fed by QuantiInput layers) becomes instructions (ConvertQxirModel) and then
// layers again (ConvertIR), and what comes back is compared with the model layer by layer: class,
// name, every attribute the class archives, and the tensors by shape, element type, constant
// contents and the way the layers share them (tensor names masked). The kinds that come back
// otherwise by design are listed with the reason and with what they do give back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/convert/convert_ir.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/convert/tests/layer_fixtures.h"
#include "qxir/all_layers.h"
#include "testsupport/archive_test_support.h"

namespace qxdk {
namespace {

using namespace testing_layers;
using json = nlohmann::ordered_json;
using Dims = std::vector<uint32_t>;
using LayerPtr = std::shared_ptr<qxir::Layer>;
using qxir::round_mode_t;

// ---- Model fixtures ----

constexpr qxir::Tensor::element_type_t kInt8 = qxir::Tensor::INT8;
constexpr qxir::Tensor::element_type_t kInt32 = qxir::Tensor::INT32;

/// A feature with one shift and one scale.
LayerTensor F(const std::string& name, Dims dims = {1, 4, 4, 8}, qxir::Tensor::element_type_t type = kInt8) {
  auto t = Feature(name, std::move(dims), type);
  t->scale = {0.25f};
  return t;
}

/// A constant of int8 or int32 values that differ from element to element, so that contents
/// moved to the wrong place show.
LayerTensor Const(const std::string& name, Dims dims, qxir::Tensor::element_type_t type = kInt8) {
  auto t = std::make_shared<qxir::Tensor>(name, dims, type);
  size_t count = 1;
  for (uint32_t d : dims) count *= d;
  if (type == kInt32) {
    std::vector<int32_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int32_t>(i * 37 % 101) - 50;
    t->SetData(values.data(), values.size());
  } else {
    std::vector<int8_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(i * 7 % 23 - 11);
    t->SetData(values.data(), values.size());
  }
  t->shift = {2};
  return t;
}

template <typename L>
std::shared_ptr<L> Make(const std::string& name, LayerTensors ins, LayerTensors outs) {
  return MakeLayer<L>(name, std::move(ins), std::move(outs));
}

template <typename L>
std::shared_ptr<L> One(const std::string& name, Dims in = {1, 4, 4, 8}, Dims out = {1, 4, 4, 8}) {
  return Make<L>(name, {F(name + "_in", std::move(in))}, {F(name + "_out", std::move(out))});
}

template <typename L>
std::shared_ptr<L> Two(const std::string& name) {
  return Make<L>(name, {F(name + "_a"), F(name + "_b")}, {F(name + "_out")});
}

/// `layers` after one QuantiInput layer for each four-dimensional tensor without contents that
/// they read and none of them writes: the model's inputs, in the order they are first read. The
/// outputs of the last layer are the model's outputs.
Layers Fed(Layers layers) {
  std::set<const qxir::Tensor*> written;
  for (const auto& layer : layers) {
    for (const auto& t : layer->output_tensors) written.insert(t.get());
  }
  Layers model;
  std::set<const qxir::Tensor*> fed;
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) {
      if (t == nullptr || !t->data.empty() || t->shape.size() != 4 || written.count(t.get()) != 0) continue;
      if (!fed.insert(t.get()).second) continue;
      auto source = std::make_shared<qxir::Tensor>(t->name + "_source", t->shape, t->element_type);
      source->shift = t->shift;
      source->scale = t->scale;
      model.push_back(Make<qxir::QuantiInputLayer>("input" + std::to_string(model.size()), {source}, {t}));
    }
  }
  model.insert(model.end(), layers.begin(), layers.end());
  if (!layers.empty()) {
    for (const auto& t : layers.back()->output_tensors) {
      if (t != nullptr) t->is_model_output = true;
    }
  }
  return model;
}

Layers Fed(const LayerPtr& layer) { return Fed(Layers{layer}); }

std::vector<int8_t> Shifts(size_t n, int8_t first) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int8_t>(first + i % 3);
  return v;
}

std::vector<int32_t> Scales(size_t n, int32_t first) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int32_t>(i) * 5;
  return v;
}

// ---- What a layer list is, names of tensors masked ----

/// FNV-1a over the bytes: equal contents give equal text, contents moved about do not.
std::string Digest(const std::vector<int8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (int8_t b : bytes) h = (h ^ static_cast<uint8_t>(b)) * 1099511628211ull;
  return std::to_string(bytes.size()) + " bytes, " + std::to_string(h);
}

/// Drops the layer base part (name and tensors, compared on their own) and the class versions
/// from a layer's archive record.
void DropBaseAndVersions(json& record) {
  if (!record.is_object()) return;
  record.erase("cereal_class_version");
  for (auto it = record.begin(); it != record.end();) {
    if (it.key() == "value0" && it->is_object() && it->contains("input_tensors")) {
      it = record.erase(it);
      continue;
    }
    DropBaseAndVersions(*it);
    ++it;
  }
}

/// `values`, or its one value when it repeats one value.
template <typename T>
std::vector<T> Collapsed(const std::vector<T>& values) {
  for (const T& v : values) {
    if (v != values.front()) return values;
  }
  return values.empty() ? values : std::vector<T>{values.front()};
}

/// The text of a layer list that the comparison reads: per layer its class, name, tensors and
/// archived attributes.
class ModelText {
 public:
  json Of(const Layers& layers) {
    json model = json::array();
    for (const auto& layer : layers) model.push_back(OfLayer(layer));
    return model;
  }

 private:
  json OfLayer(const LayerPtr& layer) {
    if (layer == nullptr) return nullptr;
    json doc = json::parse(qxir::testing_support::WriteLayerJson(layer));
    json& record = doc["layer"];
    json attributes = record["ptr_wrapper"]["data"];
    DropBaseAndVersions(attributes);
    json ins = json::array();
    for (const auto& t : layer->input_tensors) ins.push_back(OfTensor(t));
    json outs = json::array();
    for (const auto& t : layer->output_tensors) outs.push_back(OfTensor(t));
    return {{"class", record["polymorphic_name"]},
            {"name", layer->name},
            {"inputs", ins},
            {"outputs", outs},
            {"attributes", attributes}};
  }

  // A tensor by the order in which the list first names it, so that sharing is compared too.
  json OfTensor(const LayerTensor& t) {
    if (t == nullptr) return nullptr;
    const size_t id = ids_.emplace(t.get(), ids_.size()).first->second;
    json text = {
        {"id", id}, {"shape", t->shape}, {"element_type", t->element_type}, {"is_model_output", t->is_model_output}};
    // The forward conversion repeats a tensor's one shift (or scale) for every channel: a list
    // of one value repeated stands for that value.
    text["shift"] = Collapsed(t->shift);
    text["scale"] = Collapsed(t->scale);
    if (!t->data.empty()) text["data"] = Digest(t->data);
    return text;
  }

  std::map<const qxir::Tensor*, size_t> ids_;
};

/// Fails the test unless `back` is `expected`; the report is the patch from the one to the other
/// (paths name the layer by its index, then the tensor or the attribute).
void ExpectSameModel(const Layers& back, const Layers& expected) {
  const json back_text = ModelText().Of(back);
  const json expected_text = ModelText().Of(expected);
  EXPECT_TRUE(back_text == expected_text)
      << "what came back differs from what was expected by " << json::diff(expected_text, back_text).dump(1);
}

Layers RoundTrip(const Layers& model) {
  const std::vector<std::shared_ptr<Inst>> insts = ConvertQxirModel(model);
  ConvertIR back(insts);
  return back.Convert();
}

// ---- The cases ----

/// One kind: its model, and for the kinds that come back otherwise the change that makes the
/// model into what comes back (applied to a fresh model).
struct TripCase {
  std::string name;
  std::function<Layers()> model;
  std::function<void(Layers&)> change;
};

std::ostream& operator<<(std::ostream& os, const TripCase& c) { return os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<TripCase>& info) { return info.param.name; }

/// Replaces layer `i` of `model` by a layer of class L with its name and tensors, and returns it
/// for its attributes.
template <typename L>
std::shared_ptr<L> Replace(Layers& model, size_t i) {
  auto layer = Make<L>(model[i]->name, model[i]->input_tensors, model[i]->output_tensors);
  model[i] = layer;
  return layer;
}

std::shared_ptr<qxir::ConvolutionLayer> ConvWithBias(const std::string& n) {
  auto l = Make<qxir::ConvolutionLayer>(
      n, {F(n + "_in"), Const(n + "_w", {8, 3, 3, 8}), Const(n + "_b", {8}, kInt32), nullptr}, {F(n + "_out")});
  l->stride = {1, 1};
  l->padding = {2, 2};
  l->dilation = {2, 2};
  l->align_output_shift = true;
  l->enable_rounding = true;
  return l;
}

template <typename L>
void SetConvQuantisation(L& l, size_t k) {
  l.bias_left_shift = Shifts(k, 1);
  l.output_scale = Scales(k, 7);
  l.accu_right_shift = Shifts(k, 4);
  l.output_right_shift = Shifts(k, 2);
  l.sumin_left_shift = Shifts(k, 0);
  l.sumin_scale = Scales(k, 3);
}

std::shared_ptr<qxir::SConvolutionLayer> SConv(const std::string& n) {
  auto l = Make<qxir::SConvolutionLayer>(
      n, {F(n + "_in"), Const(n + "_w", {8, 3, 3, 8}), Const(n + "_b", {8}, kInt32), nullptr}, {F(n + "_out")});
  l->stride = {1, 1};
  l->padding = {1, 1};
  SetConvQuantisation(*l, 8);
  l->enable_rounding = true;
  return l;
}

template <typename L>
std::shared_ptr<L> Deconv(const std::string& n, Dims weight = {8, 3, 3, 8}) {
  auto l = Make<L>(n, {F(n + "_in"), Const(n + "_w", std::move(weight)), Const(n + "_b", {8}, kInt32), nullptr},
                   {F(n + "_out", {1, 8, 8, 8})});
  l->stride = {2, 2};
  l->padding = {1, 1};
  l->output_padding = {1, 1};
  return l;
}

template <typename L>
std::shared_ptr<L> WithRound(std::shared_ptr<L> l, round_mode_t mode, bool enable) {
  l->round_mode = mode;
  l->enable_rounding = enable;
  return l;
}

template <typename L>
std::shared_ptr<L> SElementwise(const std::string& n, size_t inputs) {
  LayerTensors ins;
  for (size_t i = 0; i < inputs; ++i) ins.push_back(F(n + "_in" + std::to_string(i)));
  auto l = Make<L>(n, ins, {F(n + "_out")});
  l->output_scale = Scales(8, 11);
  l->accu_right_shift = Shifts(8, 3);
  l->output_right_shift = Shifts(8, 5);
  l->round_mode = round_mode_t::CEIL;
  l->enable_rounding = false;
  return l;
}

template <typename L>
std::shared_ptr<L> SAddOrSub(const std::string& n) {
  auto l = SElementwise<L>(n, 2);
  l->input_scale = Scales(8, 21);
  l->input_left_shift = Shifts(8, 1);
  l->sumin_scale = Scales(8, 31);
  l->sumin_left_shift = Shifts(8, 2);
  l->round_mode = round_mode_t::ROUND;
  l->enable_rounding = true;
  return l;
}

template <typename L>
std::shared_ptr<L> WithOutputRequantisation(std::shared_ptr<L> l, size_t k) {
  l->output_scale = Scales(k, 9);
  l->accu_right_shift = Shifts(k, 2);
  l->output_right_shift = Shifts(k, 1);
  return l;
}

std::shared_ptr<qxir::LutLayer> Lut(const std::string& n) {
  auto l = One<qxir::LutLayer>(n);
  qxir::LutLayerAttr& a = l->attr;
  a.dense_shift = 1;
  a.dense_scale = 2;
  a.dense_beta = 3;
  a.dense_min = -4;
  a.dense_max = 5;
  a.dense_table = Scales(16, -40);
  a.sparse_shift = 6;
  a.sparse_scale = 7;
  a.sparse_beta = 8;
  a.sparse_min = -9;
  a.sparse_max = 10;
  a.sparse_table = Scales(8, 100);
  a.left_shift = 11;
  a.left_scale = 12;
  a.left_beta = 13;
  a.right_shift = 14;
  a.right_scale = 15;
  a.right_beta = 16;
  a.x_min = -17;
  a.x_max = 18;
  a.enable_symmetry = true;
  a.symmetry_k = -1;
  a.symmetry_b = 19;
  a.idx_bits = 6;
  a.share_table = true;
  a.pointwise_shift = true;
  a.dense_min_float = -1.5f;
  a.dense_max_float = 2.25f;
  a.sparse_min_float = -3.5f;
  a.sparse_max_float = 4.75f;
  a.x_min_float = -8.0f;
  a.x_max_float = 8.5f;
  a.use_float_min_max = true;
  return l;
}

std::shared_ptr<qxir::SLutLayer> SLut(const std::string& n) {
  auto l = One<qxir::SLutLayer>(n);
  qxir::SLutLayerAttr& a = l->attr;
  int32_t v = -30;
  for (qxir::SLutZone* zone : {&a.dense, &a.sparse, &a.left, &a.right, &a.xmin, &a.xmax}) {
    for (int32_t* field : {&zone->k, &zone->b, &zone->lsh, &zone->rsh, &zone->min, &zone->max, &zone->neg_min,
                           &zone->neg_max, &zone->neg_k}) {
      *field = v++;
    }
  }
  a.symmetry_k = -1;
  a.symmetry_b = 300;
  a.sparse_table = Scales(12, -32768);
  a.dense_table = Scales(20, 32000);
  a.enable_symmetry = true;
  a.enable_rounding = true;
  return l;
}

std::shared_ptr<qxir::Lut2Layer> Lut2(const std::string& n) {
  auto l = One<qxir::Lut2Layer>(n);
  qxir::Lut2LayerAttr& a = l->attr;
  int16_t v = -200;
  for (auto& table : a.tables) {
    for (auto& entry : table) entry = v++;
  }
  auto range = [](int16_t base) { return qxir::Lut2Range{base, static_cast<int16_t>(base + 1), 3, 2, 1000}; };
  a.left_line_range = range(-5);
  for (size_t i = 0; i < a.table_zone_ranges.size(); ++i) a.table_zone_ranges[i] = range(static_cast<int16_t>(i * 10));
  a.right_line_range = range(77);
  a.symmetry_mode = qxir::symmetry_mode_t::ORIGIN_SYMMETRIC;
  a.round_mode = round_mode_t::CEIL;
  a.enable_saturate = true;
  return l;
}

std::shared_ptr<qxir::LutFastLayer> LutFast(const std::string& n) {
  auto l = One<qxir::LutFastLayer>(n);
  qxir::LutFastLayerAttr& a = l->attr;
  a.boundary_left = -100;
  a.boundary_right = 100;
  a.left_ploy_k = 3;
  a.left_ploy_b = -70000;
  a.left_ploy_shift = qxir::LutFastLayerAttr::SEVEN;
  a.mapping_k = 1024;
  a.mapping_b = 80000;
  a.mapping_shift = qxir::LutFastLayerAttr::ELEVEN;
  for (size_t i = 0; i < a.params_list.size(); ++i) a.params_list[i] = static_cast<int16_t>(i * 300 - 9000);
  a.right_ploy_k = -4;
  a.right_ploy_b = 90000;
  a.right_ploy_shift = qxir::LutFastLayerAttr::FIFTEEN;
  return l;
}

std::shared_ptr<qxir::ROIAlignLayer> RoiAlign(const std::string& n) {
  auto l = Make<qxir::ROIAlignLayer>(n, {F(n + "_in", {1, 8, 8, 8}), F(n + "_rois", {1, 300, 6})},
                                     {F(n + "_out", {300, 7, 7, 8})});
  qxir::RoiAlignAttr& a = l->attr;
  a.output_shape = {7, 7};
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {4, 32};
  a.base_image_scale = 300;
  a.middle_layer_id = 1;
  a.num_pooling = 5;
  a.max_num_pooling = 10;
  a.pool_method = qxir::RoiAlignAttr::MAX;
  a.padding_mode = qxir::RoiAlignAttr::NEAREST;
  a.area_index = 2;
  a.clip_box = true;
  a.box_augmentation = true;
  a.box_augmentation_params = {1.5f, 0.25f, 0.5f, 0.75f, 2.0f};
  a.is_fpn_roiresize = true;
  a.light_inter_linear = true;
  a.step_shift = 2;
  a.roi_shift = 3;
  return l;
}

/// The ROI align layer with QuantiInput layers before it: the box input is a box list there too.
Layers RoiAlignModel() {
  auto l = RoiAlign("roi_align");
  Layers model = Fed(l);
  auto boxes = l->input_tensors[1];
  auto source = std::make_shared<qxir::Tensor>("boxes_source", boxes->shape, boxes->element_type);
  model.insert(model.end() - 1, Make<qxir::QuantiInputLayer>("boxes", {source}, {boxes}));
  return model;
}

std::shared_ptr<qxir::RoiResizeLayer> RoiResize(const std::string& n) {
  auto l = One<qxir::RoiResizeLayer>(n, {1, 8, 8, 8}, {1, 4, 4, 8});
  l->roi_ = {0, 0, 6, 5};
  l->pad_mode_ = qxir::RoiResizeLayer::BOUNDARY;
  l->align_mode_ = qxir::RoiResizeLayer::CENTER;
  l->interpolation_mode_ = qxir::RoiResizeLayer::NEAREST;
  l->is_interpolate_twice = false;
  l->precision_bit_num_ = {6, 7};
  l->start_offset_ = {3, 5};
  l->step_ = {100, 200};
  l->calibrate_step_block_size_ = 4;
  l->pad_value_ = 10;
  l->pad_value_uv_ = 11;
  l->is_input_uint8_ = true;
  return l;
}

std::shared_ptr<qxir::DetectionPostProcessLayer> DetectionPostProcess(const std::string& n) {
  auto l = Make<qxir::DetectionPostProcessLayer>(
      n, {F(n + "_f0"), F(n + "_f1"), Const(n + "_anchor", {16, 1}), Const(n + "_exp", {16}), nullptr},
      {F(n + "_boxes", {1, 100, 6})});
  DetectionPostProcessAttr& a = l->attr;
  a.padding_value = 3;
  a.nms_threshold = 100;
  a.nms_output_bbox_num = 100;
  a.nms_margin = 2;
  a.score_shift = 5;
  a.box_filter_threshold = -20;
  a.image_h = 512;
  a.image_w = 640;
  a.initial_seed = 7;
  a.use_clipping_list = {1, 0};
  a.anchor_start_addr = {0, 8};
  a.class_num_list = {4, 3};
  a.class_offset_list = {0, 4};
  a.class_threshold_indexes = {1};
  a.class_threshold_values = {30};
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {8, 16};
  a.num_anchors = {2, 2};
  a.__h_block_size_list__ = {4, 4};
  a.__w_block_size_list__ = {8, 8};
  a.skip_nms = true;
  a.stable_sort = true;
  return l;
}

std::shared_ptr<qxir::RcnnPostProcessLayer> RcnnPostProcess(const std::string& n) {
  auto l = Make<qxir::RcnnPostProcessLayer>(
      n, {F(n + "_boxes", {1, 100, 6}), F(n + "_scores", {1, 1, 100, 21}), F(n + "_deltas", {1, 1, 100, 84}), nullptr},
      {F(n + "_out_boxes", {1, 100, 6}), F(n + "_out_scores", {1, 100, 6})});
  qxir::RcnnPostProcessAttr& a = l->attr;
  a.original_img_h = 480;
  a.original_img_w = 640;
  a.nms_threshold = 0.5f;
  a.class_number = 20;
  a.nms_top_n = 100;
  a.score_threshold = 0.25f;
  a.bbox_delta_mean = {0.0f, 0.5f, -0.5f, 1.0f};
  a.bbox_delta_std = {1.0f, 2.0f, 0.5f, 0.25f};
  return l;
}

std::shared_ptr<qxir::WarpingLayer> Warping(const std::string& n) {
  auto l = Make<qxir::WarpingLayer>(n, {F(n + "_in"), F(n + "_map", {1, 4, 4, 2})}, {F(n + "_out")});
  l->mode = qxir::WarpingLayer::YUV;
  l->stride = {2, 1};
  l->mapping_offset = {1, 2};
  l->kernel_shape = {3, 5};
  l->padding_value = 7;
  l->padding_value_uv = 9;
  l->is_mapping_y_then_x = true;
  l->is_input_uint8 = true;
  l->enable_rounding = false;
  l->interpolation_mode = qxir::WarpingLayer::NEAREST;
  l->pad_mode = qxir::WarpingLayer::BOUNDARY;
  return l;
}

std::shared_ptr<qxir::StepwiseFit> StepwiseFit(const std::string& n) {
  auto l = One<qxir::StepwiseFit>(n);
  for (int32_t i = 0; i < 255; ++i) l->boundary_table.push_back(i * 3 - 380);
  for (int32_t i = 0; i < 256; ++i) l->output_table.push_back(static_cast<int8_t>(i % 200 - 100));
  return l;
}

// The kinds that come back as they were.
const std::vector<TripCase>& SameKindCases() {
  static const std::vector<TripCase> cases = [] {
    std::vector<TripCase> list = {
        {"QuantiInput", [] { return Layers{One<qxir::QuantiInputLayer>("input")}; }, nullptr},
        {"Convolution", [] { return Fed(ConvWithBias("conv")); }, nullptr},
        // Weights with a shift per kernel.
        {"ConvolutionWithKernelShifts",
         [] {
           auto l = ConvWithBias("conv");
           l->input_tensors[1]->shift = {0, 1, 2, 3, 4, 5, 6, 7};
           return Fed(l);
         },
         nullptr},
        {"DeconvolutionWithKernelShifts",
         [] {
           auto l = Deconv<qxir::DeconvolutionLayer>("deconv");
           l->input_tensors[1]->shift = {0, 1, 2, 3, 4, 5, 6, 7};
           return Fed(l);
         },
         nullptr},
        // A depthwise convolution (eight groups of one channel) with a sum-in input.
        {"ConvolutionWithSumin",
         [] {
           auto l = ConvWithBias("conv");
           l->input_tensors[1] = Const("conv_w", {8, 3, 3, 1});
           l->input_tensors[3] = F("conv_sumin");
           return Fed(l);
         },
         nullptr},
        {"SConvolution", [] { return Fed(SConv("sconv")); }, nullptr},
        {"Deconvolution", [] { return Fed(Deconv<qxir::DeconvolutionLayer>("deconv")); }, nullptr},
        // Two groups: the weights are re-laid per group on the way in and again on the way back.
        {"DeconvolutionOfTwoGroups",
         [] {
           return Fed(Deconv<qxir::DeconvolutionLayer>("deconv", {8, 3, 3, 4}));
         },
         nullptr},
        {"SDeconvolution",
         [] {
           auto l = Deconv<qxir::SDeconvolutionLayer>("sdeconv");
           SetConvQuantisation(*l, 8);
           return Fed(l);
         },
         nullptr},
        {"SDeconvolutionWithSumin",
         [] {
           auto l = Deconv<qxir::SDeconvolutionLayer>("sdeconv");
           SetConvQuantisation(*l, 8);
           l->input_tensors[3] = F("sdeconv_sumin", {1, 8, 8, 8});
           return Fed(l);
         },
         nullptr},
        {"AvgPooling",
         [] {
           auto l = One<qxir::AvgPoolingLayer>("pool", {1, 4, 4, 8}, {1, 3, 3, 8});
           l->kernel = {2, 2};
           l->stride = {2, 2};
           l->padding = {1, 1};
           l->result_right_shift = 5;
           return Fed(l);
         },
         nullptr},
        {"MaxPooling",
         [] {
           auto l = One<qxir::MaxPoolingLayer>("pool", {1, 4, 4, 8}, {1, 3, 3, 8});
           l->kernel = {2, 2};
           l->stride = {2, 2};
           l->padding = {1, 1};
           l->result_right_shift = 4;
           l->pad_mode = qxir::MaxPoolingLayer::BOUNDARY;
           l->heatmap_mode = true;
           return Fed(l);
         },
         nullptr},
        {"GlobalAvgPooling",
         [] {
           auto l = One<qxir::GlobalAvgPoolingLayer>("pool", {1, 4, 4, 8}, {1, 1, 1, 8});
           l->result_right_shift = 6;
           l->sum_right_shift = 2;
           return Fed(l);
         },
         nullptr},
        {"RoiResize", [] { return Fed(RoiResize("resize")); }, nullptr},
        {"ElementwiseMul", [] { return Fed(WithRound(Two<qxir::ElementwiseMul>("mul"), round_mode_t::CEIL, false)); },
         nullptr},
        // A constant operand comes back with its contents.
        {"ElementwiseAddOfAConstant",
         [] {
           auto l = WithRound(Two<qxir::ElementwiseAdd>("add"), round_mode_t::ROUND, true);
           l->input_tensors[1] = Const("add_constant", {1, 4, 4, 8});
           return Fed(l);
         },
         nullptr},
        {"ElementwiseAdd", [] { return Fed(WithRound(Two<qxir::ElementwiseAdd>("add"), round_mode_t::ROUND, true)); },
         nullptr},
        {"ElementwiseSub", [] { return Fed(WithRound(Two<qxir::ElementwiseSub>("sub"), round_mode_t::FLOOR, false)); },
         nullptr},
        {"ElementwiseDiv", [] { return Fed(WithRound(Two<qxir::ElementwiseDiv>("div"), round_mode_t::ROUND, true)); },
         nullptr},
        {"ElementwiseBitAnd", [] { return Fed(Two<qxir::ElementwiseBitAnd>("op")); }, nullptr},
        {"ElementwiseBitOr", [] { return Fed(Two<qxir::ElementwiseBitOr>("op")); }, nullptr},
        {"ElementwiseBitXor", [] { return Fed(Two<qxir::ElementwiseBitXor>("op")); }, nullptr},
        {"ElementwiseEqual", [] { return Fed(Two<qxir::ElementwiseEqual>("op")); }, nullptr},
        {"ElementwiseNotEqual", [] { return Fed(Two<qxir::ElementwiseNotEqual>("op")); }, nullptr},
        {"ElementwiseGreater", [] { return Fed(Two<qxir::ElementwiseGreater>("op")); }, nullptr},
        {"ElementwiseLessOrEqual", [] { return Fed(Two<qxir::ElementwiseLessOrEqual>("op")); }, nullptr},
        {"ElementwiseGreaterOrEqual", [] { return Fed(Two<qxir::ElementwiseGreaterOrEqual>("op")); }, nullptr},
        {"ElementwiseLess", [] { return Fed(Two<qxir::ElementwiseLess>("op")); }, nullptr},
        {"ElementwiseLogicalShift", [] { return Fed(One<qxir::ElementwiseLogicalShift>("op")); }, nullptr},
        {"ElementwiseArithShift", [] { return Fed(One<qxir::ElementwiseArithShift>("op")); }, nullptr},
        {"SElementwiseMul", [] { return Fed(SElementwise<qxir::SElementwiseMul>("smul", 2)); }, nullptr},
        {"SElementwiseDiv", [] { return Fed(SElementwise<qxir::SElementwiseDiv>("sdiv", 3)); }, nullptr},
        {"SElementwiseAdd", [] { return Fed(SAddOrSub<qxir::SElementwiseAdd>("sadd")); }, nullptr},
        {"SElementwiseSub", [] { return Fed(SAddOrSub<qxir::SElementwiseSub>("ssub")); }, nullptr},
        {"Split",
         [] {
           return Fed(Make<qxir::SplitLayer>("split", {F("split_in")},
                                             {F("split_o0", {1, 4, 4, 3}), F("split_o1", {1, 4, 4, 5})}));
         },
         nullptr},
        {"Concat",
         [] {
           return Fed(Make<qxir::ConcatLayer>("concat", {F("concat_a", {1, 4, 4, 3}), F("concat_b", {1, 4, 4, 5})},
                                              {F("concat_out")}));
         },
         nullptr},
        {"ChannelMax",
         [] {
           auto l = One<qxir::ChannelMaxLayer>("max", {1, 4, 4, 8}, {1, 4, 4, 2});
           l->keep_score = true;
           l->keep_index = false;
           l->run_length_encoding = true;
           l->class_offset = 3;
           l->group_number = 2;
           return Fed(l);
         },
         nullptr},
        {"LayerNorm",
         [] {
           auto l = WithOutputRequantisation(Two<qxir::LayerNormLayer>("norm"), 8);
           l->gamma_ = Scales(8, -32768);
           l->beta_ = Scales(8, 32000);
           l->gamma_shift_ = {-1, 2, 3, 4, 5, 6, 7, -8};
           l->beta_shift_ = {1, 1, 2, 2, 3, 3, 4, 4};
           l->round_mode = round_mode_t::ROUND;
           l->enable_rounding = true;
           return Fed(l);
         },
         nullptr},
        {"Softmax",
         [] {
           auto l = One<qxir::SoftmaxLayer>("softmax");
           l->preserve_shape = true;
           l->max_value_only = true;
           l->exp_table = Scales(16, -3);
           l->exp_shift = 3;
           l->middle_right_shift = 2;
           return Fed(l);
         },
         nullptr},
        {"Warping", [] { return Fed(Warping("warp")); }, nullptr},
        {"DetectionPostProcess", [] { return Fed(DetectionPostProcess("detect")); }, nullptr},
        // The special sort without the stable one has a second output.
        {"DetectionPostProcessWithSpecialSort",
         [] {
           auto l = DetectionPostProcess("detect");
           l->attr.stable_sort = false;
           l->attr.use_special_sort = true;
           l->output_tensors.push_back(F("detect_scores", {1, 100, 6}));
           return Fed(l);
         },
         nullptr},
        // Without a fixed image size the image information is the last input.
        {"DetectionPostProcessWithImageInput",
         [] {
           auto l = DetectionPostProcess("detect");
           l->attr.image_size_fixed = false;
           l->input_tensors.back() = F("detect_info", {1, 1, 1, 4});
           return Fed(l);
         },
         nullptr},
        {"ChannelSum",
         [] {
           return Fed(One<qxir::ChannelSumLayer>("sum", {1, 4, 4, 8}, {1, 4, 4, 1}));
         },
         nullptr},
        {"Filter",
         [] {
           auto l = One<qxir::FilterLayer>("filter");
           l->anchor_dim = 6;
           l->threshold = -20;
           l->max_box_num = 50;
           l->start_channel = 1;
           l->end_channel = 7;
           l->post_process_mode = qxir::FilterLayer::SSD;
           return Fed(l);
         },
         nullptr},
        {"Slice",
         [] {
           auto l = One<qxir::SliceLayer>("slice", {1, 4, 4, 8}, {1, 2, 4, 3});
           l->begin = {0, 1, 0, 2};
           l->end = {1, 3, 4, 8};
           l->step = {1, 1, 1, 2};
           return Fed(l);
         },
         nullptr},
        {"Lut", [] { return Fed(Lut("lut")); }, nullptr},
        {"SLut", [] { return Fed(SLut("slut")); }, nullptr},
        {"Lut2", [] { return Fed(Lut2("lut2")); }, nullptr},
        {"LutFast", [] { return Fed(LutFast("lut_fast")); }, nullptr},
        {"Reshape",
         [] {
           auto l = One<qxir::ReshapeLayer>("reshape", {1, 4, 4, 8}, {1, 2, 2, 32});
           l->mode = 1;
           l->factor = {2, 3};
           return Fed(l);
         },
         nullptr},
        // The reinterpreting mode carries the output shape.
        {"ReshapeReinterpret",
         [] {
           auto l = One<qxir::ReshapeLayer>("reshape", {1, 4, 4, 8}, {1, 2, 8, 8});
           l->mode = 3;
           l->output_shape = {1, 2, 8, 8};
           return Fed(l);
         },
         nullptr},
        {"RoiAlign", [] { return RoiAlignModel(); }, nullptr},
        {"RcnnPostProcess", [] { return Fed(RcnnPostProcess("rcnn")); }, nullptr},
        {"RcnnPostProcessWithImageInput",
         [] {
           auto l = RcnnPostProcess("rcnn");
           l->attr.image_size_fixed = false;
           l->input_tensors.back() = F("rcnn_info", {1, 1, 1, 4});
           return Fed(l);
         },
         nullptr},
        {"QuantiFlatten",
         [] {
           return Fed(One<qxir::QuantiFlatten>("flatten", {1, 4, 4, 8}, {1, 1, 1, 128}));
         },
         nullptr},
        {"ScaleRelu",
         [] {
           auto l = One<qxir::ScaleRelu>("scale_relu");
           l->scales = Scales(8, 40);
           l->shifts = Shifts(8, 5);
           return Fed(l);
         },
         nullptr},
        {"SPRelu",
         [] {
           auto l = Two<qxir::SPRelu>("sprelu");
           l->positive_scale = Scales(8, 10);
           l->positive_right_shift = Shifts(8, 1);
           l->accu_right_shift = Shifts(8, 3);
           l->negative_scale = Scales(8, -20);
           l->negative_right_shift = Shifts(8, 6);
           return Fed(l);
         },
         nullptr},
        {"Clamp",
         [] {
           auto l = One<qxir::ClampLayer>("clamp");
           l->min_ = -5;
           l->max_ = 100;
           return Fed(l);
         },
         nullptr},
        {"LinearPolynomial",
         [] {
           auto l = Make<qxir::LinearPolynomial>(
               "poly", {F("poly_in"), Const("poly_w", {1, 1, 1, 8}), Const("poly_b", {8}, kInt32)}, {F("poly_out")});
           l->precision = 12;
           l->per_channel_mode = true;
           return Fed(l);
         },
         nullptr},
        {"Correlation",
         [] {
           auto l = Two<qxir::Correlation>("corr");
           l->kernel_size = 3;
           l->max_displacement = 2;
           l->stride1 = 2;
           l->stride2 = 3;
           l->pad_size = 1;
           l->is_multiply = false;
           return Fed(l);
         },
         nullptr},
        {"SCorrelation",
         [] {
           auto l = WithOutputRequantisation(Two<qxir::SCorrelation>("scorr"), 8);
           l->kernel_size = 3;
           l->max_displacement = 2;
           l->stride1 = 2;
           l->stride2 = 3;
           l->pad_size = 1;
           l->is_multiply = false;
           l->inter_right_shift = 4;
           return Fed(l);
         },
         nullptr},
        // A 1x1 kernel takes the intermediate shift from the accumulator shift.
        {"SCorrelationOfOnePixel",
         [] {
           auto l = WithOutputRequantisation(Two<qxir::SCorrelation>("scorr"), 8);
           l->max_displacement = 2;
           l->inter_right_shift = static_cast<uint32_t>(l->accu_right_shift.front());
           return Fed(l);
         },
         nullptr},
        {"ReluX",
         [] {
           auto l = One<qxir::ReluX>("relu6");
           l->x = 6;
           return Fed(l);
         },
         nullptr},
        {"NearestUpsample",
         [] {
           auto l = One<qxir::NearestUpsample>("upsample", {1, 4, 4, 8}, {1, 8, 12, 8});
           l->factor = {2, 3};
           return Fed(l);
         },
         nullptr},
        {"Shuffle",
         [] {
           auto l = One<qxir::ShuffleLayer>("shuffle");
           l->shuffle_index = {1, 0, 3, 2, 5, 4, 7, 6};
           return Fed(l);
         },
         nullptr},
        {"OpticalPyramid",
         [] {
           auto l = Make<qxir::OpticalPyramidLayer>("pyramid", {F("pyramid_in", {1, 32, 48, 1})},
                                                    {F("pyramid_s1", {1, 16, 24, 1}), F("pyramid_g0", {1, 32, 48, 2})});
           l->scalar_outputs_ = {1};
           l->grad_outputs_ = {0};
           l->pyramid_level_ = 1;
           l->padding_pixel_ = 2;
           l->border_mode_ = qxir::OpticalPyramidLayer::BORDER_REFLECT;
           l->scalar_element_type_ = "uint8";
           l->gradient_element_type_ = "int16";
           return Fed(l);
         },
         nullptr},
        {"Pad",
         [] {
           auto l = One<qxir::PadLayer>("pad", {1, 4, 4, 8}, {1, 7, 7, 8});
           l->mode = qxir::PadLayer::EDGE;
           l->constant_value = 3;
           l->pad_before = {0, 1, 2, 0};
           l->pad_after = {0, 2, 1, 0};
           return Fed(l);
         },
         nullptr},
        {"StepwiseFit", [] { return Fed(StepwiseFit("fit")); }, nullptr},
        {"ConvertBetweenInt8AndUint8",
         [] {
           return Fed(Make<qxir::ConvertBetweenInt8AndUint8Layer>(
               "to_uint8", {F("to_uint8_in")}, {F("to_uint8_out", {1, 4, 4, 8}, qxir::Tensor::UINT8)}));
         },
         nullptr},
        {"Dilate",
         [] {
           auto l = One<qxir::DilateLayer>("dilate", {1, 4, 4, 8}, {1, 7, 7, 8});
           l->kernel = {2, 3};
           l->element_type_ = "uint8";
           return Fed(l);
         },
         nullptr},
        {"ElementwiseMin", [] { return Fed(Two<qxir::ElementwiseMin>("min")); }, nullptr},
        {"ElementwiseMax", [] { return Fed(Two<qxir::ElementwiseMax>("max")); }, nullptr},
        {"Rescale",
         [] {
           auto l = One<qxir::Rescale>("rescale");
           l->output_scale = Scales(8, 13);
           l->output_right_shift = Shifts(8, 4);
           return Fed(l);
         },
         nullptr},
        {"Mean",
         [] {
           auto l = One<qxir::MeanLayer>("mean", {1, 4, 4, 8}, {1, 4, 4, 1});
           l->dim = 3;
           return Fed(l);
         },
         nullptr},
        {"SMean",
         [] {
           auto l = WithOutputRequantisation(One<qxir::SMeanLayer>("smean", {1, 4, 4, 8}, {1, 4, 1, 8}), 8);
           l->dim = 2;
           return Fed(l);
         },
         nullptr},
        {"Gemm",
         [] {
           auto l = Make<qxir::GemmLayer>("gemm", {F("gemm_a", {1, 1, 8, 4}), F("gemm_b", {1, 1, 8, 16})},
                                          {F("gemm_out", {1, 1, 4, 16})});
           l->alpha_ = 1;
           l->is_transa_ = true;
           return Fed(l);
         },
         nullptr},
        // The instruction takes alpha 1 and beta 0 only, and per-channel lists that repeat one value.
        {"SGemm",
         [] {
           auto l = Make<qxir::SGemmLayer>("sgemm", {F("sgemm_a", {1, 1, 4, 8}), F("sgemm_b", {1, 1, 16, 8})},
                                           {F("sgemm_out", {1, 1, 4, 16})});
           l->alpha_ = 1;
           l->is_transb_ = true;
           l->output_scale_.assign(16, 21);
           l->accu_right_shift_.assign(16, 3);
           l->output_right_shift_.assign(16, 2);
           return Fed(l);
         },
         nullptr},
        {"Tile",
         [] {
           return Fed(Make<qxir::TileLayer>("tile", {F("tile_in", {1, 4, 4, 8}, qxir::Tensor::INT16)},
                                            {F("tile_out", {1, 4, 4, 16}, qxir::Tensor::INT16)}));
         },
         nullptr},
        {"SSum",
         [] {
           auto l = WithOutputRequantisation(One<qxir::SSumLayer>("ssum", {1, 4, 4, 8}, {1, 4, 4, 1}), 1);
           l->dim = 3;
           return Fed(l);
         },
         nullptr},
        {"Rle",
         [] {
           return Fed(Make<qxir::RleLayer>("rle", {F("rle_in", {1, 4, 4, 8}, qxir::Tensor::UINT8)},
                                           {F("rle_out", {1, 4, 4, 8}, qxir::Tensor::UINT8)}));
         },
         nullptr},
    };
    // Every reshape mode but the reinterpreting one (above), and the three output choices of the
    // channel maximum, each through its own instruction code.
    for (int32_t mode : {0, 2, 4, 5, 6}) {
      list.push_back({"ReshapeMode" + std::to_string(mode),
                      [mode] {
                        auto l = One<qxir::ReshapeLayer>("reshape", {1, 4, 4, 8}, {1, 2, 2, 32});
                        l->mode = mode;
                        return Fed(l);
                      },
                      nullptr});
    }
    for (const auto& [score, index] : {std::pair{false, true}, std::pair{true, true}}) {
      list.push_back({std::string("ChannelMaxKeeping") + (score ? "ScoreAnd" : "") + "Index",
                      [score, index] {
                        auto l = One<qxir::ChannelMaxLayer>("max", {1, 4, 4, 8}, {1, 4, 4, 1});
                        l->keep_score = score;
                        l->keep_index = index;
                        return Fed(l);
                      },
                      nullptr});
    }
    return list;
  }();
  return cases;
}

class SameKindRoundTripTest : public ::testing::TestWithParam<TripCase> {};

TEST_P(SameKindRoundTripTest, ComesBackAsItWas) {
  const Layers model = GetParam().model();
  ExpectSameModel(RoundTrip(model), model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SameKindRoundTripTest, ::testing::ValuesIn(SameKindCases()), CaseName);

LayerTensor Zeros(const std::string& name, Dims dims) {
  auto t = std::make_shared<qxir::Tensor>(name, dims, kInt32);
  t->SetData(std::vector<int32_t>(dims.front(), 0).data(), dims.front());
  t->shift = {0};
  return t;
}

/// The model of `layer` with a ReLU reading its output: the pair the forward conversion fuses.
Layers WithRelu(const LayerPtr& layer) {
  return Fed({layer, Relu("relu", layer->output_tensors.front(), F("relu_out", layer->output_tensors.front()->shape))});
}

std::shared_ptr<qxir::ReduceMaxLayer> ReduceMax(uint32_t axis, Dims out) {
  auto l = One<qxir::ReduceMaxLayer>("reduce", {1, 4, 4, 8}, std::move(out));
  l->reduce_axis = axis;
  return l;
}

// The kinds that come back otherwise by design, each with its reason; the change makes the model
// into what does come back.
const std::vector<TripCase>& OtherKindCases() {
  static const std::vector<TripCase> cases = {
      // The forward conversion gives a convolution without bias a zero bias of its own (an int32
      // [K] tensor), which the reverse conversion takes for the layer's bias.
      {"ConvolutionWithoutBias",
       [] {
         auto l = ConvWithBias("conv");
         l->input_tensors[2] = nullptr;
         return Fed(l);
       },
       [](Layers& m) { m.back()->input_tensors[2] = Zeros("conv_bias_dummy", {8}); }},
      // The ReLU is fused into the convolution instruction; the reverse conversion splits it off
      // again as a ReLU layer named after the convolution.
      {"ConvolutionWithRelu", [] { return WithRelu(ConvWithBias("conv")); },
       [](Layers& m) { m.back()->name = "conv_relu"; }},
      // The same, and the fused deconvolution instruction carries the ReLU's name: the
      // deconvolution comes back under it, its ReLU under that name with "_relu".
      {"DeconvolutionWithRelu", [] { return WithRelu(Deconv<qxir::DeconvolutionLayer>("deconv")); },
       [](Layers& m) {
         m[m.size() - 2]->name = "relu";
         m.back()->name = "relu_relu";
       }},
      // The deconvolution builder does not read the instruction's rounding flag: false comes back.
      {"DeconvolutionWithRounding",
       [] {
         auto l = Deconv<qxir::DeconvolutionLayer>("deconv");
         l->enable_rounding = true;
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::DeconvolutionLayer>(m.back())->enable_rounding = false; }},
      // A fully connected layer becomes a 1x1 convolution instruction, which comes back as a
      // scale-quantised convolution of stride 1 without padding.
      {"SLinear",
       [] {
         auto l = Make<qxir::SLinear>(
             "linear",
             {F("linear_in", {1, 1, 1, 16}), Const("linear_w", {8, 1, 1, 16}), Const("linear_b", {8}, kInt32), nullptr},
             {F("linear_out", {1, 1, 1, 8})});
         l->bias_left_shift_ = Shifts(8, 1);
         l->output_scale_ = Scales(8, 7);
         l->accu_right_shift_ = Shifts(8, 4);
         l->output_right_shift_ = Shifts(8, 2);
         l->enable_rounding = true;
         return Fed(l);
       },
       [](Layers& m) {
         auto c = Replace<qxir::SConvolutionLayer>(m, m.size() - 1);
         c->stride = {1, 1};
         c->bias_left_shift = Shifts(8, 1);
         c->output_scale = Scales(8, 7);
         c->accu_right_shift = Shifts(8, 4);
         c->output_right_shift = Shifts(8, 2);
         c->enable_rounding = true;
       }},
      // A global pooling instruction has the stride (2, 2) and a window of the whole input; the
      // reverse conversion takes a maximum pooling for a global one only with a zero stride.
      {"GlobalMaxPooling",
       [] {
         return Fed(One<qxir::GlobalMaxPoolingLayer>("pool", {1, 4, 4, 8}, {1, 1, 1, 8}));
       },
       [](Layers& m) {
         auto p = Replace<qxir::MaxPoolingLayer>(m, m.size() - 1);
         p->kernel = {4, 4};
         p->stride = {2, 2};
         p->result_right_shift = 0;
       }},
      // The pooling builder has no scale-quantised classes: the requantisation is dropped, and the
      // result shift is the instruction's, 0.
      {"SAvgPooling",
       [] {
         auto l = WithOutputRequantisation(One<qxir::SAvgPoolingLayer>("pool", {1, 4, 4, 8}, {1, 2, 2, 8}), 8);
         l->kernel = {2, 2};
         l->stride = {2, 2};
         return Fed(l);
       },
       [](Layers& m) {
         auto p = Replace<qxir::AvgPoolingLayer>(m, m.size() - 1);
         p->kernel = {2, 2};
         p->stride = {2, 2};
         p->result_right_shift = 0;
       }},
      {"SGlobalAvgPooling",
       [] {
         return Fed(WithOutputRequantisation(One<qxir::SGlobalAvgPoolingLayer>("pool", {1, 4, 4, 8}, {1, 1, 1, 8}), 8));
       },
       [](Layers& m) { Replace<qxir::GlobalAvgPoolingLayer>(m, m.size() - 1)->result_right_shift = 0; }},
      // A ReLU alone becomes a clipped ReLU instruction at the largest int8 value.
      {"Relu", [] { return Fed(One<qxir::ReluLayer>("relu")); },
       [](Layers& m) { Replace<qxir::ReluX>(m, m.size() - 1)->x = 127; }},
      // The older single factor is carried as the factor pair.
      {"NearestUpsampleWithSingleFactor",
       [] {
         auto l = One<qxir::NearestUpsample>("upsample", {1, 4, 4, 8}, {1, 8, 8, 8});
         l->deprecated_factor = 2;
         return Fed(l);
       },
       [](Layers& m) {
         auto u = std::static_pointer_cast<qxir::NearestUpsample>(m.back());
         u->factor = {2, 2};
         u->deprecated_factor = qxir::NearestUpsample::kUnsetFactor;
       }},
      // The rescale builder keeps the class's rounding, true.
      {"RescaleWithoutRounding",
       [] {
         auto l = One<qxir::Rescale>("rescale");
         l->output_scale = Scales(8, 13);
         l->output_right_shift = Shifts(8, 4);
         l->enable_rounding = false;
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::Rescale>(m.back())->enable_rounding = true; }},
      // The Gemm builder does not carry the rounding flag: false comes back.
      {"SGemmWithRounding",
       [] {
         auto l = Make<qxir::SGemmLayer>("sgemm", {F("sgemm_a", {1, 1, 4, 8}), F("sgemm_b", {1, 1, 8, 16})},
                                         {F("sgemm_out", {1, 1, 4, 16})});
         l->alpha_ = 1;
         l->output_scale_.assign(16, 21);
         l->accu_right_shift_.assign(16, 3);
         l->output_right_shift_.assign(16, 2);
         l->enable_rounding_ = true;
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::SGemmLayer>(m.back())->enable_rounding_ = false; }},
      // An unset round mode is decided by the rounding flag on the way in and comes back decided.
      {"ElementwiseAddWithUnsetRoundMode",
       [] { return Fed(WithRound(Two<qxir::ElementwiseAdd>("add"), round_mode_t::UNSET, true)); },
       [](Layers& m) { std::static_pointer_cast<qxir::ElementwiseAdd>(m.back())->round_mode = round_mode_t::ROUND; }},
      // The older uint8 flag sets both directions' flags on the way in.
      {"WarpingInUint8Mode",
       [] {
         auto l = Warping("warp");
         l->is_uint8_mode = true;
         l->is_input_uint8 = false;
         return Fed(l);
       },
       [](Layers& m) {
         auto w = std::static_pointer_cast<qxir::WarpingLayer>(m.back());
         w->is_input_uint8 = true;
         w->is_output_uint8 = true;
       }},
      // A ROI away from the origin is carried as its size, its corner folded into the start
      // offset (the corner shifted by the precision bits, plus the offset).
      {"RoiResizeAwayFromTheOrigin",
       [] {
         auto l = RoiResize("resize");
         l->roi_ = {1, 2, 6, 5};
         return Fed(l);
       },
       [](Layers& m) {
         auto r = std::static_pointer_cast<qxir::RoiResizeLayer>(m.back());
         r->roi_ = {0, 0, 5, 3};
         r->start_offset_ = {(2 << 6) + 3, (1 << 7) + 5};
       }},
      // Lists shorter than the rank are filled in on the way in: from the start, to the end,
      // step 1.
      {"SliceWithShortLists",
       [] {
         auto l = One<qxir::SliceLayer>("slice", {1, 4, 4, 8}, {1, 4, 4, 3});
         l->begin = {2};
         l->end = {5};
         l->step = {1};
         return Fed(l);
       },
       [](Layers& m) {
         auto s = std::static_pointer_cast<qxir::SliceLayer>(m.back());
         s->begin = {0, 0, 0, 2};
         s->end = {1, 4, 4, 5};
         s->step = {1, 1, 1, 1};
       }},
      // A maximum over the channels is a channel-max instruction, named after the layer with
      // "channel_max", that keeps the value.
      {"ReduceMaxOverChannels",
       [] {
         return Fed(ReduceMax(3, {1, 4, 4, 1}));
       },
       [](Layers& m) {
         auto c = Replace<qxir::ChannelMaxLayer>(m, m.size() - 1);
         c->name = "reducechannel_max";
         c->keep_index = false;
       }},
      // A maximum over the height of an int8 input is a column max pooling, named after the layer
      // with "max_pooling".
      {"ReduceMaxOverHeight",
       [] {
         return Fed(ReduceMax(1, {1, 1, 4, 8}));
       },
       [](Layers& m) {
         auto p = Replace<qxir::MaxPoolingLayer>(m, m.size() - 1);
         p->name = "reducemax_pooling";
         p->kernel = {4, 1};
         p->stride = {1, 1};
         p->result_right_shift = 0;
       }},
      // The element-wise builder gives a scale-quantised product only the output requantisation.
      {"SElementwiseMulWithSuminLists",
       [] {
         auto l = SElementwise<qxir::SElementwiseMul>("smul", 2);
         l->sumin_scale = Scales(8, 1);
         l->bias_left_shift = Shifts(8, 1);
         l->sumin_left_shift = Shifts(8, 2);
         return Fed(l);
       },
       [](Layers& m) {
         auto l = std::static_pointer_cast<qxir::SElementwiseMul>(m.back());
         l->sumin_scale.clear();
         l->bias_left_shift.clear();
         l->sumin_left_shift.clear();
       }},
      // The flag that the tables were given as text is carried by no instruction.
      {"LayerNormWithTableText",
       [] {
         auto l = WithOutputRequantisation(Two<qxir::LayerNormLayer>("norm"), 8);
         l->table_param_is_str = true;
         l->round_mode = round_mode_t::FLOOR;
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::LayerNormLayer>(m.back())->table_param_is_str = false; }},
      // The ROI align builder sets the box scaling, the ROI flags and the ignored score to fixed
      // values: no scaling, the legacy ROI only, -128.
      {"RoiAlignWithBoxScaleAndFlags",
       [] {
         Layers model = RoiAlignModel();
         auto& a = std::static_pointer_cast<qxir::ROIAlignLayer>(model.back())->attr;
         a.use_box_scale = true;
         a.box_scale_params = {1.0f, 2.0f, 3.0f, 4.0f};
         a.legacy_roi = false;
         a.aligned = true;
         a.correct_roi = true;
         a.ignore_score_value = -1.0f;
         return model;
       },
       [](Layers& m) {
         auto& a = std::static_pointer_cast<qxir::ROIAlignLayer>(m.back())->attr;
         a.use_box_scale = false;
         a.box_scale_params = {0.0f, 0.0f, 0.0f, 0.0f};
         a.legacy_roi = true;
         a.aligned = false;
         a.correct_roi = false;
         a.ignore_score_value = -128.0f;
       }},
      // A channel maximum that keeps neither the score nor the index keeps the score.
      {"ChannelMaxKeepingNothing",
       [] {
         auto l = One<qxir::ChannelMaxLayer>("max", {1, 4, 4, 8}, {1, 4, 4, 1});
         l->keep_score = false;
         l->keep_index = false;
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::ChannelMaxLayer>(m.back())->keep_score = true; }},
      // The pyramid's per-level configuration is carried by no instruction.
      {"OpticalPyramidWithConfiguration",
       [] {
         auto l = Make<qxir::OpticalPyramidLayer>("pyramid", {F("pyramid_in", {1, 32, 48, 1})},
                                                  {F("pyramid_s1", {1, 16, 24, 1})});
         l->scalar_outputs_ = {1};
         l->pyramid_level_ = 1;
         l->pyramid_config_ = {{true, false}, {false, true}};
         l->scalar_element_type_ = "int8";
         l->gradient_element_type_ = "int8";
         return Fed(l);
       },
       [](Layers& m) { std::static_pointer_cast<qxir::OpticalPyramidLayer>(m.back())->pyramid_config_.clear(); }},
  };
  return cases;
}

class OtherKindRoundTripTest : public ::testing::TestWithParam<TripCase> {};

TEST_P(OtherKindRoundTripTest, ComesBackAsItsInstructionsGiveIt) {
  const Layers model = GetParam().model();
  Layers expected = GetParam().model();
  GetParam().change(expected);
  ExpectSameModel(RoundTrip(model), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtherKindRoundTripTest, ::testing::ValuesIn(OtherKindCases()), CaseName);

// All the kinds that come back, one after the other in one model: each instruction finds its
// neighbours' tensors in the one tensor cache of each direction.
TEST(WholeModelRoundTripTest, EveryKindThatComesBackInOneModel) {
  Layers model;
  Layers expected;
  for (const auto& c : SameKindCases()) {
    for (const auto& layer : c.model()) model.push_back(layer);
    for (const auto& layer : c.model()) expected.push_back(layer);
  }
  for (const auto& c : OtherKindCases()) {
    for (const auto& layer : c.model()) model.push_back(layer);
    Layers changed = c.model();
    c.change(changed);
    for (const auto& layer : changed) expected.push_back(layer);
  }
  ExpectSameModel(RoundTrip(model), expected);
}

// A ReLU fused into the last layer of a model writes the model's output; the tensor that comes
// back between the layer and its ReLU is a copy of that output, but no model output itself.
TEST(FusedReluRoundTripTest, TensorBeforeTheReluIsNoModelOutput) {
  for (const Layers& model : {WithRelu(ConvWithBias("conv")), WithRelu(Deconv<qxir::DeconvolutionLayer>("deconv"))}) {
    const Layers back = RoundTrip(model);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1]->output_tensors[0]->name, "relu_out_without_relu");
    EXPECT_FALSE(back[1]->output_tensors[0]->is_model_output) << back[1]->name;
    EXPECT_EQ(back[2]->input_tensors[0], back[1]->output_tensors[0]);
    EXPECT_TRUE(back[2]->output_tensors[0]->is_model_output) << back[1]->name;
  }
}

/// A kind whose instructions do not come back: the model, and the error that ends the reverse
/// conversion.
struct RefusedCase {
  std::string name;
  std::function<Layers()> model;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

/// The report of the first instruction without a reverse builder.
std::string NoBuilder(size_t position, const std::string& inst) {
  return "^ERROR: parsing qx layers is broken by layer\\[" + std::to_string(position) + "\\] " + inst + "\n$";
}

template <typename L>
LayerPtr Moved(const std::string& n, Dims in, Dims out) {
  return One<L>(n, std::move(in), std::move(out));
}

// The kinds that end the reverse conversion by design, each with its reason.
const std::vector<RefusedCase>& RefusedCases() {
  static const std::vector<RefusedCase> cases = {
      // Instruction kinds without layer IR, and so without a reverse builder: the data movement
      // kinds, the gathers, scatter, top-k and the three-dimensional convolution.
      {"View",
       [] {
         return Fed(Moved<qxir::ViewLayer>("view", {1, 4, 4, 8}, {1, 1, 16, 8}));
       },
       NoBuilder(1, "view")},
      {"Transpose",
       [] {
         auto l = One<qxir::TransposeLayer>("transpose", {1, 4, 2, 8}, {1, 2, 8, 4});
         l->perm = {0, 2, 3, 1};
         return Fed(l);
       },
       NoBuilder(1, "transpose")},
      {"Crop",
       [] {
         auto l = One<qxir::CropLayer>("crop", {1, 4, 4, 8}, {1, 2, 2, 8});
         l->rect = {0, 0, 2, 2};
         return Fed(l);
       },
       NoBuilder(1, "crop")},
      {"Roll", [] { return Fed(One<qxir::RollLayer>("roll")); }, NoBuilder(1, "roll")},
      {"SpaceToBatch",
       [] {
         return Fed(Moved<qxir::SpaceToBatchLayer>("s2b", {1, 4, 4, 8}, {4, 2, 2, 8}));
       },
       NoBuilder(1, "s2b")},
      {"BatchToSpace",
       [] {
         return Fed(Moved<qxir::BatchToSpaceLayer>("b2s", {4, 2, 2, 8}, {1, 4, 4, 8}));
       },
       NoBuilder(1, "b2s")},
      {"Scatter", [] { return Fed(Two<qxir::ScatterLayer>("scatter")); }, NoBuilder(2, "scatter")},
      {"Gather", [] { return Fed(One<qxir::GatherLayer>("gather")); }, NoBuilder(1, "gather")},
      {"OnnxGather",
       [] {
         return Fed(Make<qxir::OnnxGatherLayer>("gather", {F("gather_data", {2, 5, 7}), F("gather_idx", {3})},
                                                {F("gather_out", {2, 3, 7})}));
       },
       NoBuilder(0, "gather")},
      {"GatherElements", [] { return Fed(Two<qxir::GatherElementsLayer>("gather")); }, NoBuilder(2, "gather")},
      {"TopKElements",
       [] {
         return Fed(Moved<qxir::TopKElementsLayer>("topk", {1, 4, 4, 8}, {1, 4, 4, 2}));
       },
       NoBuilder(1, "topk")},
      {"Conv3d",
       [] {
         auto l = Make<qxir::Conv3dLayer>(
             "conv3d", {F("conv3d_in", {1, 4, 4, 2, 8}), Const("conv3d_w", {8, 3, 3, 1, 8}), nullptr, nullptr},
             {F("conv3d_out", {1, 4, 4, 2, 8})});
         l->kernel_ = {3, 3, 1};
         l->stride_ = {1, 1, 1};
         l->padding_ = {1, 1, 0};
         l->dilation_ = {1, 1, 1};
         return Fed(l);
       },
       NoBuilder(0, "conv3d")},
      // A maximum over another axis is a channel maximum between two transposes.
      {"ReduceMaxOverBatch",
       [] {
         return Fed(ReduceMax(0, {1, 4, 4, 8}));
       },
       NoBuilder(1, "trans.reduce")},
      // Element-wise operation codes that the element-wise builder does not take back: the
      // absolute value and the five-input addition.
      {"ElementwiseAbs", [] { return Fed(One<qxir::ElementwiseAbs>("abs")); }, "^ERROR: cannot convert 28\n$"},
      {"ElementwiseAddOfFiveInputs",
       [] {
         LayerTensors ins;
         for (int i = 0; i < 5; ++i) ins.push_back(F("add_in" + std::to_string(i)));
         return Fed(Make<qxir::ElementwiseAdd>("add", ins, {F("add_out")}));
       },
       "^ERROR: cannot convert 38\n$"},
      // The reverse builders take the one-input forms only.
      {"SoftmaxOfThreeInputs",
       [] {
         return Fed(WithOutputRequantisation(
             Make<qxir::SoftmaxLayer>("softmax", {F("softmax_a"), F("softmax_b"), F("softmax_c")}, {F("softmax_out")}),
             8));
       },
       "^ERROR: softmax has 3 inputs, should be 1\n$"},
      {"FilterOfTwoInputs",
       [] {
         return Fed(Make<qxir::FilterLayer>("filter", {F("filter_a"), F("filter_b")}, {F("filter_out")}));
       },
       "^ERROR: filter has 2 inputs, should be 1\n$"},
  };
  return cases;
}

class RefusedKindRoundTripDeathTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedKindRoundTripDeathTest, EndsTheReverseConversion) {
  const Layers model = GetParam().model();
  const std::vector<std::shared_ptr<Inst>> insts = ConvertQxirModel(model);
  ConvertIR back(insts);
  EXPECT_EXIT(back.Convert(), ::testing::ExitedWithCode(2), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedKindRoundTripDeathTest, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The kind a case is about: its first layer that is not an input, or the input layer itself.
int32_t SubjectKind(const Layers& model) {
  for (const auto& layer : model) {
    if (layer->GetLayerType() != qxir::Layer::QuantiInput) return layer->GetLayerType();
  }
  return model.front()->GetLayerType();
}

TEST(RoundTripCoverageTest, EveryKindWithAForwardConversionHasACase) {
  std::set<int32_t> forward;
#define QXDK_LAYER_CANDIDATE(kind, cls, converter, form) forward.insert(kind);
#include "compiler/convert/layer_candidates.def"
  std::set<int32_t> covered;
  for (const auto& c : SameKindCases()) covered.insert(SubjectKind(c.model()));
  for (const auto& c : OtherKindCases()) covered.insert(SubjectKind(c.model()));
  for (const auto& c : RefusedCases()) covered.insert(SubjectKind(c.model()));
  EXPECT_EQ(covered, forward);
}

}  // namespace
}  // namespace qxdk
