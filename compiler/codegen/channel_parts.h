// Channel parts of the first generation's channel alignment: where each part of a concatenated,
// split or grouped tensor starts once every part begins at an aligned channel offset, and the
// tools that re-lay a tensor that way and join it to its neighbours.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Compiler;
class ConvInst;
class Inst;
class Tensor;

/// One part of an expanded tensor along the expansion axis: its first position and its extent.
/// Part lists follow the parts' order in the tensor; offsets never decrease.
struct ChannelPart {
  int32_t offset = 0;
  int32_t size = 0;
};

using ChannelParts = std::vector<ChannelPart>;

/// The instructions of `insts` that read `tensor` itself, and those that write it, in list order.
std::vector<const Inst*> FindReaders(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor);
std::vector<const Inst*> FindWriters(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor);

/// Re-lays `tensor` in place along `axis` (0 to 3) as `new_size` positions with part i moved from
/// the sum of the sizes before it to its offset: the tensor gets its own attributes and the name
/// "Expanded_" + its name; a weight, bias or padded tensor has its data moved and the gaps filled
/// with its padding value; per-channel shifts and scales along the axis follow the parts, the gaps
/// repeating the first one.
void ExpandTensor(const std::shared_ptr<Tensor>& tensor, uint32_t axis, uint32_t new_size, const ChannelParts& parts);

/// Whether `tensor`, about to be expanded for `reference`, needs an alignment convolution: model
/// inputs and outputs do, as do tensors read by another layer; otherwise the neighbouring
/// convolutions (the readers on the output side, the writers on the input side) take the expanded
/// layout directly when every one of them is ungrouped and has no sum-in.
bool NeedsAlignConv(const Compiler& compiler, const Tensor& tensor, const Inst& reference, bool output_side);

/// The identity 1x1 convolution "pws_for_align" from `source` to `destination`, one of them
/// compact and the other expanded by `parts`, placed like `reference`; not yet in any list.
std::shared_ptr<ConvInst> MakeAlignConv(const std::shared_ptr<Tensor>& source,
                                        const std::shared_ptr<Tensor>& destination, const ChannelParts& parts,
                                        const Inst& reference);

}  // namespace qxdk
