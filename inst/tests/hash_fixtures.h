// One instruction of each operation class with tensors and non-default members, shared by the
// hash tests and by the helper program that prints their hashes from a process of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/all_insts.h"

namespace qxdk::testing {

// Fixtures that go through the T helper below leave c at 8, so their tensors share one shape and
// differ by name.
inline std::shared_ptr<Tensor> HashFixtureTensor(const std::string& name, uint32_t c = 8) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 4, 4, c});
  return t;
}

// Holds a builder instead of a finished instruction, so a caller can make the same one twice and
// compare the hashes of separate objects.
struct HashFixture {
  const char* name;
  std::function<std::shared_ptr<Inst>()> make;
};

// Built again for every call: new ids, new tensor objects at new addresses.
inline std::vector<HashFixture> HashFixtures() {
  using Tensors = std::vector<std::shared_ptr<Tensor>>;
  const auto T = [](const char* name) { return HashFixtureTensor(name); };
  // The helpers are captured by value here and in the builders below. The builders are returned
  // and run after this function has ended, when references to its locals would dangle.
  const auto io = [T] { return std::make_pair(Tensors{T("in")}, Tensors{T("out")}); };
  return {
      {"Pooling",
       [T] {
         auto p = MakeInst<PoolingInst>("p", T("in"), T("out"), HwPair<uint32_t>{3, 2}, HwPair<int32_t>{-1, 1},
                                        HwPair<uint32_t>{2, 1}, 1);
         p->avg_shift_ = 7;
         p->ceil_mode_ = true;
         return p;
       }},
      {"Conv3d",
       [io] {
         auto [in, out] = io();
         auto c = MakeInst<Conv3dInst>("c", in, out);
         c->kernel_h_ = 3;
         c->kernel_d_ = 2;
         c->stride_w_ = 2;
         // One key has a negative part and the other entry a negative value, so signed numbers are
         // covered on both sides of the map.
         c->conv3d_map_[{-1, 2}] = 5;
         c->conv3d_map_[{0, 1}] = -3;
         return c;
       }},
      {"Shuffle",
       [T] {
         auto s = MakeInst<ShuffleInst>("s", T("in"), T("out"));
         // The index list and the ranges below hold the same four numbers, once flat and once in
         // pairs.
         s->shuffle_index_ = {4, 5, 0, 1};
         s->channel_ranges_ = {{4, 5}, {0, 1}};
         return s;
       }},
      {"RoiAlign",
       [T] {
         RoiAlignAttr attr;
         attr.roi_shift = 0xFF;
         // Only element 1 is changed, as only element 3 is in box_scale_params below: a hash that
         // stopped at the first element of either array would miss the change.
         attr.box_augmentation_params[1] = 0.25f;
         attr.feature_stride_h = {4, 8, 16, 32, 64};
         attr.output_shape = {7, 7};
         attr.roi_flags = RoiAlignAttr::kLegacyRoi;
         attr.box_scale_params[3] = -1.5f;
         return MakeInst<RoiAlignInst>("a", Tensors{T("f"), T("rois")}, Tensors{T("out")}, attr);
       }},
      {"SoftmaxOutput",
       [io] {
         // Each call of io makes new tensors, so both lists are taken from a single call and then
         // passed on together.
         auto [in, out] = io();
         auto s = MakeInst<SoftmaxOutputInst>("s", in, out);
         s->softmax_flag_b_ = -1;
         s->exp_table_ = {1, -2};
         s->softmax_lut_ = lut::LutAttrV31ForInt16::Create();
         return s;
       }},
      {"RoiResize",
       [T] {
         return MakeInst<RoiResizeInst>("r", T("in"), T("out"), HwPair<int32_t>{-3, 0}, HwPair<int32_t>{4, 4},
                                        HwPair<int32_t>{256, 128}, HwPair<int32_t>{8, 8}, 1, 2);
       }},
      {"Rcnn",
       [T] {
         RcnnPostProcessParams p;
         p.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
         p.nms_threshold = 0.7f;
         p.class_agnostic = -1;
         // One input and two outputs, so the lists of tensors differ in length.
         return MakeInst<RCNNPostProcessInst>("r", Tensors{T("boxes")}, Tensors{T("a"), T("b")}, p);
       }},
      {"SliceFill",
       [T] {
         // The negative first start coordinate keeps a signed value among the constructor
         // arguments, next to strides and sizes that are all zero or positive.
         auto s = MakeInst<SliceFillInst>("s", Tensors{T("in")}, Tensors{T("out")}, T4<int32_t>(-1, 0, 0, 0),
                                          T4<int32_t>(1, 2, 2, 8), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                                          T4<int32_t>(1, 2, 2, 8), T4<int32_t>(1, 1, 1, 1));
         s->slice_vectors_[5] = {1, 2};
         return s;
       }},
      {"Warping",
       [T] {
         auto w = MakeInst<WarpingInst>("w", T("in"), T("field"), T("out"));
         w->pad_h_ = -2;
         return w;
       }},
      {"Gather",
       [io] {
         auto [in, out] = io();
         auto g = MakeInst<GatherInst>("g", in, out);
         // -0.0f compares equal to 0.0f but has a different sign bit, so hashing the value and
         // hashing its bytes can give different results. Changing it to 0.0f would drop that case.
         g->gather_values_a_ = {0.5f, -0.0f};
         g->gather_param_b_ = 3;
         return g;
       }},
      {"Bundle",
       [io] {
         auto [in, out] = io();
         auto relu = MakeInst<ReluX>("r", in, out);
         relu->relu_max_ = 6;
         // A second call gives the clamp tensors of its own. They have the same names as those of
         // the relu but are different objects, so the two bundled instructions are not linked
         // through a tensor.
         auto [in2, out2] = io();
         auto clamp = MakeInst<ClampInst>("c", in2, out2);
         clamp->clamp_min_ = -4;
         // Both members are set before the bundle is made, so it receives finished instructions:
         // relu first, then clamp.
         return MakeInst<BundleInst>("b", std::vector<std::shared_ptr<Inst>>{relu, clamp}, 2);
       }},
      {"Scatter", [io] { return MakeInst<ScatterInst>("s", io().first, io().second); }},
  };
}

}  // namespace qxdk::testing
