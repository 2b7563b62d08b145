// Splitting second-generation reorders whose blocks would span more than the whole SRAM.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class MarchConfig;
struct CodegenState;

/// The bytes a second-generation reorder moves when it writes `size` elements of `inst`'s output:
/// the region padded to whole blocks of both its input's and its output's layouts. A series change
/// reads and writes whole blocks, so a few channels in all-channel blocks count as whole blocks.
uint64_t ReorderBlockBytes(const Inst& inst, const T4<uint32_t>& size);

/// On the second generation, replaces every reorder of the accelerator segments whose written
/// region, in whole blocks, takes more than the SRAM by clones named "_p" + i, each writing as
/// many whole images as fit (rows of one image when a single image does not), in order; other
/// marches and instructions are kept.
void SplitReordersPastSram(const MarchConfig& march, std::vector<CodegenState>& segments);

}  // namespace qxdk
