// What the second-generation generator tests share: features placed in SRAM as allocation leaves
// them, and the register records the transfer-register doubles answer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "isa/v31/v31_binst.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"

namespace qxdk::v31_test {

/// A root feature of `dims` in the layout of `series` at its element width, placed from the
/// first row of slice group `group` over `groups` slice groups, and at the start of its DDR region.
std::shared_ptr<Tensor> PlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                      uint32_t series, uint32_t group = 0, uint32_t groups = 8,
                                      uint32_t element_type = ELEMENT_TYPE_INT8);

/// A root tensor of `kind` in `layout` over one slice group of its width from slice `group` x the
/// march's full SRAM width (32 on doraq, 16 elsewhere), at the start of its DDR region.
std::shared_ptr<Tensor> PlacedTensor(const V31Config& config, const std::string& name, int32_t kind,
                                     const T4<uint32_t>& dims, uint32_t layout, uint32_t group, uint32_t element_type);

/// The register records each Inst reports to FindRegisterInfoByType in these tests; an Inst not
/// listed reports none.
std::map<const Inst*, std::vector<RegisterRequirement>>& RegisterInfos();

/// What the load and store DDR-operand doubles put in the address field: the tensor's place in
/// its DDR region (ddr_index, as the real setters read it) in 16-byte units (register 0, not
/// absolute), without the written region's offset; the register-based form puts the written
/// region's W start / 16.
int64_t DoubleDdrAddress(const Tensor& tensor);

/// Every word of `list` complete and encodable.
void ExpectComplete(const isa::V31BInstList& list);

/// The class names of the words in order ("" for a null entry).
std::vector<std::string> Names(const isa::V31BInstList& list);

}  // namespace qxdk::v31_test
