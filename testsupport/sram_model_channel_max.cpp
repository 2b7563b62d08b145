// The channel maxima, reorders and own-origin fetches of the test SRAM model, carried out through
// the model's element reads and writes.
#include "testsupport/sram_model_channel_max.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_detail.h"

namespace qxdk::testing {
namespace {

using sram_model_detail::Describe;
using sram_model_detail::WrittenRootRegion;

// Carries out channel maxima, reorders and fetches on copies of whole tensors: the input's real
// extent is read into a vector, each output value is taken from it, and the full output is written
// back through the model. The maximum and the reorder give WriteRegion a callback from root
// coordinates to a value, while the fetch copies by itself because it works on detached clones of
// its views. Stores are gathered first and applied last, so a refused position leaves the SRAM
// untouched.
bool Inside(const T4<uint32_t>& dims, const T4<int32_t>& x) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (x.dim(d) < 0 || static_cast<uint32_t>(x.dim(d)) >= dims.dim(d)) return false;
  }
  return true;
}

// The values of `tensor`'s real extent, or none when the model cannot read it (it has failed the
// test then).
bool ReadAll(const SramModel& model, const Tensor& tensor, std::vector<int64_t>* values) {
  *values = model.Read(tensor);
  return values->size() == tensor.GetRealDim().reduceMultiply();
}

// Writes, at each output position of the written region, the value `value_of` gives for its root
// coordinates; nothing is written unless every position and every value is good.
template <typename F>
void WriteRegion(SramModel& model, const Inst& inst, const Tensor& out, F value_of) {
  // Write takes a value for every element of the real extent, so the output's present values are
  // read first and positions outside the written region get their own values back.
  std::vector<int64_t> values;
  if (!ReadAll(model, out, &values)) return;
  const T4<uint32_t> dims = out.GetRealDim();
  std::vector<std::pair<size_t, int64_t>> stores;
  bool ok = true;
  ForEachCoord(WrittenRootRegion(inst), [&](const T4<int32_t>& x) {
    // ForEachCoord cannot be left early; after the first refusal the remaining positions do
    // nothing, which keeps it to one reported failure.
    if (!ok) return;
    const T4<int32_t> own = x - out.root_offset;
    if (!Inside(dims, own)) {
      ok = false;
      ADD_FAILURE() << "SramModel: " << Describe(inst) << ": output position (" << x.ToString(true)
                    << ") lies outside the real extent of " << out.name;
      return;
    }
    int64_t value = 0;
    if (!value_of(x, &value)) {
      ok = false;
      return;
    }
    stores.emplace_back(ElementIndex(dims, own), value);
  });
  if (!ok) return;
  for (const auto& [index, value] : stores) values[index] = value;
  model.Write(out, values);
}

bool OneInOneOut(const Inst& inst) {
  if (inst.inputs.size() == 1 && inst.outputs.size() == 1) return true;
  ADD_FAILURE() << "SramModel: " << Describe(inst) << ": it has one input and one output";
  return false;
}

}  // namespace

void RunValueOnlyChannelMax(SramModel& model, const Inst& inst) {
  const auto* max = dynamic_cast<const ChannelMaxInst*>(&inst);
  if (max == nullptr) {
    ADD_FAILURE() << "SramModel: " << Describe(inst) << " is not a channel max";
    return;
  }
  if (!OneInOneOut(inst)) return;
  // A group of 0 channels would leave the loop below without a first element to start the maximum
  // from.
  if (max->return_choice != ChannelMaxInst::VALUE_ONLY || max->channel_per_group == 0) {
    ADD_FAILURE() << "SramModel: " << Describe(inst) << ": only value-only channel maxima over one channel or"
                  << " more are carried out";
    return;
  }
  const Tensor& in = *inst.inputs[0];
  std::vector<int64_t> in_values;
  if (!ReadAll(model, in, &in_values)) return;
  const T4<uint32_t> in_dims = in.GetRealDim();
  const auto per_group = static_cast<int32_t>(max->channel_per_group);
  WriteRegion(model, inst, *inst.outputs[0], [&](const T4<int32_t>& x, int64_t* value) {
    for (int32_t j = 0; j < per_group; ++j) {
      // The group is found in root coordinates and only then moved into the input's own: with 4
      // channels per group, output channel 2 reads root channels 8 to 11, which an input view at
      // channel offset 8 holds as its channels 0 to 3.
      const T4<int32_t> own = T4<int32_t>(x.n, x.h, x.w, x.c * per_group + j) - in.root_offset;
      if (!Inside(in_dims, own)) {
        ADD_FAILURE() << "SramModel: " << Describe(inst) << ": the maximum at (" << x.ToString(true)
                      << ") reads outside the real extent of " << in.name;
        return false;
      }
      // The first element starts the maximum instead of the 0 that WriteRegion passes in, so a
      // group of -7 and -3 gives -3.
      const int64_t v = in_values[ElementIndex(in_dims, own)];
      *value = j == 0 ? v : std::max(*value, v);
    }
    return true;
  });
}

void RunLayoutReorder(SramModel& model, const Inst& inst) {
  if (inst.GetType() != REORDER) {
    ADD_FAILURE() << "SramModel: " << Describe(inst) << " is not a reorder";
    return;
  }
  if (!OneInOneOut(inst)) return;
  const Tensor& in = *inst.inputs[0];
  std::vector<int64_t> in_values;
  if (!ReadAll(model, in, &in_values)) return;
  const T4<uint32_t> in_dims = in.GetRealDim();
  // No layout appears here: Read has already undone the input's and Write applies the output's, so
  // matching root coordinates is the whole reorder.
  WriteRegion(model, inst, *inst.outputs[0], [&](const T4<int32_t>& x, int64_t* value) {
    const T4<int32_t> own = x - in.root_offset;
    if (!Inside(in_dims, own)) {
      ADD_FAILURE() << "SramModel: " << Describe(inst) << ": (" << x.ToString(true)
                    << ") lies outside the real extent of " << in.name;
      return false;
    }
    *value = in_values[ElementIndex(in_dims, own)];
    return true;
  });
}

void RunFetchAtOwnOrigins(SramModel& model, const Inst& inst) {
  if (inst.GetType() != FETCH_ROI) {
    ADD_FAILURE() << "SramModel: " << Describe(inst) << " is not a fetch";
    return;
  }
  if (!OneInOneOut(inst)) return;
  const Tensor& in = *inst.inputs[0];
  const Tensor& out = *inst.outputs[0];
  // One root coordinate is turned into a position in each view below, which has a meaning only if
  // both views share the root.
  if (in.GetParentOrSelf() != out.GetParentOrSelf()) {
    ADD_FAILURE() << "SramModel: " << Describe(inst) << ": a fetch copies between two views of one root";
    return;
  }
  // Roots of the views' layouts, extents and placement: their own coordinates start at the views'
  // positions.
  const auto at_own_origin = [](Tensor& view) {
    // The clone is detached rather than the view, because the copy below still subtracts the
    // view's own root_offset.
    std::shared_ptr<Tensor> root = view.Clone();
    root->DetachFromParent();
    return root;
  };
  const std::shared_ptr<Tensor> source = at_own_origin(*inst.inputs[0]);
  const std::shared_ptr<Tensor> target = at_own_origin(*inst.outputs[0]);
  std::vector<int64_t> in_values;
  if (!ReadAll(model, *source, &in_values)) return;
  // Both sides are read before anything is written, so a source that overlaps the target in SRAM
  // is copied with its old values.
  std::vector<int64_t> out_values;
  if (!ReadAll(model, *target, &out_values)) return;
  const T4<uint32_t> in_dims = source->GetRealDim();
  const T4<uint32_t> out_dims = target->GetRealDim();
  std::vector<std::pair<size_t, int64_t>> stores;
  bool ok = true;
  ForEachCoord(WrittenRootRegion(inst), [&](const T4<int32_t>& x) {
    if (!ok) return;
    // With the input view at w offset 4 and the output view at 12, root column 14 is read from
    // source column 10 and goes to target column 2.
    const T4<int32_t> from = x - in.root_offset;
    const T4<int32_t> to = x - out.root_offset;
    if (!Inside(in_dims, from) || !Inside(out_dims, to)) {
      ok = false;
      ADD_FAILURE() << "SramModel: " << Describe(inst) << ": (" << x.ToString(true)
                    << ") lies outside the real extent of " << in.name << " or " << out.name;
      return;
    }
    stores.emplace_back(ElementIndex(out_dims, to), in_values[ElementIndex(in_dims, from)]);
  });
  if (!ok) return;
  for (const auto& [index, value] : stores) out_values[index] = value;
  model.Write(*target, out_values);
}

void RunWithChannelMaxAndReorder(SramModel& model, const std::vector<std::shared_ptr<Inst>>& insts,
                                 bool fetch_at_own_origins) {
  // Later instructions read the bytes that earlier ones left, and a failed instruction does not
  // stop the ones after it.
  for (const auto& inst : insts) {
    switch (inst->GetType()) {
      case CHANNEL_MAX:
        RunValueOnlyChannelMax(model, *inst);
        break;
      case REORDER:
        RunLayoutReorder(model, *inst);
        break;
      case FETCH_ROI:
        if (fetch_at_own_origins) {
          RunFetchAtOwnOrigins(model, *inst);
        } else {
          model.Run(*inst);
        }
        break;
      default:
        model.Run(*inst);
    }
  }
}

}  // namespace qxdk::testing
