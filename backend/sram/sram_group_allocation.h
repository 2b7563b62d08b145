// Group allocation: the rules by which the tensors of a trial are cut into the ordered final
// groups whose members share slices, and the first generation's bloating of W that lets groups
// of different speeds share.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/sram_allocator.h"

namespace qxdk {

class MarchConfig;

/// One rule of cutting a group of tensors; every rule keeps the input order inside its groups.
enum class GroupCriterion : int32_t {
  SPLIT_ALL = 0,               ///< every tensor alone
  BY_FEATURE_KIND = 1,         ///< the features, then the others (both, even when empty)
  BY_GROUP_WIDTH = 2,          ///< one group per slice-group width, the widest first
  BY_NON_CONFLICT = 3,         ///< first fit into a group holding none of the tensor's conflicts
  BY_SPEED = 4,                ///< tensors without a speed alone, then one group per speed, ascending
  BY_RESERVED_SLICES = 5,      ///< tensors with reserved slices alone, then the others (even when empty)
  BY_CONTAINED = 6,            ///< the tensors kept after the group, then the others
  BY_GROUP_INPUT = 7,          ///< the group's inputs, then the others
  BY_GROUP_OUTPUT = 8,         ///< the group's outputs, then the others
  BY_PING_PONG = 9,            ///< double-buffered tensors alone, then the others
  BY_LOAD_BUFFER = 10,         ///< the load-buffer placeholder alone, then the others
  BY_STORE_BUFFER = 11,        ///< the store-buffer placeholder alone, then the others
  BY_SHARED_CONV_OUTPUT = 12,  ///< outputs of shared convolutions alone, then the others
};

/// The groups `criterion` makes of `group`. Apart from BY_FEATURE_KIND and BY_RESERVED_SLICES no
/// criterion makes an empty group; a value outside the table is the unreachable-code report.
std::vector<SramTensorList> SplitGroupByCriterion(const SramTensorList& group, const TensorSramInfoMap& infos,
                                                  GroupCriterion criterion, const MarchConfig& march);

/// `tensors` as one group, cut by each criterion in turn, groups and subgroups in order.
std::vector<SramTensorList> SplitByCriteria(const SramTensorList& tensors, const TensorSramInfoMap& infos,
                                            const std::vector<GroupCriterion>& criteria, const MarchConfig& march);

/// BY_NON_CONFLICT applied to `tensors` as one group.
std::vector<SramTensorList> GroupByNonConflict(const SramTensorList& tensors, const TensorSramInfoMap& infos);

/// First generation: merges speed groups of each group (groups that already share width,
/// feature kind and freedom from conflict) when bloating W to a common speed saves whole slices;
/// writes the bloated W and the bloat size into `infos`.
std::vector<SramTensorList> BloatAndMergeGroups(const SramAllocator& allocator,
                                                const std::vector<SramTensorList>& groups, TensorSramInfoMap& infos,
                                                bool verbose);

/// Whether the W of the tensors of `group` may be bloated: not for a resizer- or pyramid-fed
/// tensor the march does not bloat, nor when a tensor sharing a buffer with one of them must
/// keep its size.
bool CanBloat(const MarchConfig& march, const SramTensorList& group, const TensorSramInfoMap& infos);

}  // namespace qxdk
