// What the tests of the requests, the grouping, the sharing and the position assignment share:
// small real marches of either generation, tensors of a chosen kind, layout and extent, an
// unprepared layer group whose group tensors the test names, and hand-made requests.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/sram_test_support.h"
#include "backend/sram_allocator.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

/// The test march of `code` cut down to `slices` slices of `rows` rows each (the alignment map
/// of its generation kept for every width up to `slices`).
inline std::unique_ptr<MarchConfig> MakeSramTestMarch(uint32_t code, uint32_t slices, uint32_t rows) {
  std::unique_ptr<MarchConfig> march = MakeTestMarch(code);
  march->slice_num = slices;
  march->slice_height = rows;
  march->slice_group_map.clear();
  for (uint32_t width = 1; width <= slices; width *= 2) {
    march->slice_group_map[width] = march->is_second_generation ? width : 4;
  }
  return march;
}

/// A root tensor of `kind` with extent `dims` (int8 unless told) in `layout`.
inline std::shared_ptr<Tensor> MakeLaidOutTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                                 uint32_t layout, uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  return t;
}

/// The unprepared group of the allocator tests whose IsGroupTensor answers from `group_tensors`.
class BareGroup : public BareLayerGroup {
 public:
  BareGroup(const MarchConfig* march, std::shared_ptr<SramAllocator> allocator) : BareLayerGroup(*march) {
    begin_allocation_ = std::move(allocator);
  }
  bool IsGroupTensor(const Tensor* tensor, const layer_group_choices_t&) const override {
    return group_tensors.count(tensor) != 0;
  }

  std::set<const Tensor*> group_tensors;
};

/// A request of `tensor` at `dim` that represents itself, with no speed.
inline TensorSramInfo MakeSramInfo(const Tensor* tensor, const T4<uint32_t>& dim, int32_t roi_h_speed = -1) {
  TensorSramInfo info;
  info.tensor = tensor;
  info.allocated_dim = dim;
  info.roi_h_speed = roi_h_speed;
  info.is_repr = true;
  return info;
}

}  // namespace qxdk::testing
