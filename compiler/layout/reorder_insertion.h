// Reorder insertion: the reorder Insts that give readers a tensor in the layouts they need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "compiler/layout/layout_search_state.h"
#include "compiler/layout/reorder_tree.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {

using InstList = std::vector<std::shared_ptr<Inst>>;
/// Layout -> the tensor holding one tensor's data in that layout.
using LayoutValueMap = std::map<uint32_t, std::shared_ptr<Tensor>>;

/// A reorder from `source` into a detached copy in `layout`, placed right after (or, with
/// `before`, right before) `anchor`, or at the front without one; the copy is recorded in
/// `layoutMap`.
std::shared_ptr<ReorderInst> InsertReorderTo(InstList* insts, uint32_t layout, LayoutValueMap& layoutMap,
                                             const std::shared_ptr<Tensor>& source, const std::shared_ptr<Inst>& anchor,
                                             bool before);

/// Hands the model output `written`, which its Inst writes in another layout than the preset one,
/// to `delivered`, the reorder's tensor in the preset layout: the name, the output index and the
/// run-length encoding of the stored output go with the role; `written` keeps its data under its
/// name followed by "_original".
void HandOverModelOutput(Tensor& written, Tensor& delivered);

/// The reorders of `node` and its subtree, reading `source`, after `anchor`.
void MaterializeReorderSubtree(InstList* insts, const LayoutReorderNode& node, LayoutValueMap& layoutMap,
                               const std::shared_ptr<Tensor>& source, const std::shared_ptr<Inst>& anchor);

struct MaterializeContext {
  const MarchConfig* march = nullptr;
  InstList* insts = nullptr;
};

/// Every reorder of the tensor's cheapest tree from its defined layout to its used layouts.
void MaterializeReorderGraph(const MaterializeContext& context, const std::shared_ptr<Tensor>& tensor,
                             const TensorLayoutHistory& history, TensorLayoutValueMap& orderMap);

struct ApplyContext {
  std::shared_ptr<Inst> inst;
  TensorLayoutValueMap* orderMap = nullptr;
  InstList* insts = nullptr;
};

/// Gives the Inst's tensors the combination's layouts (531 leaves one as it is), redirecting
/// inputs to reordered copies and handing a preset model output to a reorder after the Inst.
void ApplyLayoutCombination(const ApplyContext& context, const std::vector<uint32_t>& combination);

}  // namespace qxdk
