// The per-Inst generators of the second-generation assembler: each turns one Inst into the
// ordered words of its unit, fields only (the assembler decides `go`). A list may hold null
// entries for optional words that were not needed.
#pragma once

#include <vector>

#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_tensor_info.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class Inst;
class V31Config;

namespace v31 {

using isa::V31BInstList;

/// A check word with `go` and every field set, waiting for `module` (1 to 7) alone.
std::shared_ptr<isa::V31Check> MakeWaitCheck(isa::module_selector_t module);

// ---- Convolution units ----
V31BInstList assemble_conv(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_bundle(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

// ---- Loads and stores ----
V31BInstList assemble_load(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
/// A pyramid input (`native` false) or a native-layout model input (`native` true), whose DDR
/// address and row pitch are run-time registers.
V31BInstList assemble_load_from_register(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                                         bool native);
/// Cuts a transfer into pieces that are each contiguous in SRAM (in walk order), each with the
/// DDR byte offset of its first element from `ddr_base`. The innermost loop must be one element
/// long and without SRAM stride.
std::vector<tinfo> split_tinfo(const tinfo& info, int64_t ddr_base, const V31Config& config);
V31BInstList assemble_store(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
/// A compressed transfer's slice-group width must be 8, 16 or 32 ("decompress load <name> group
/// width <w> is not supported." for a load, "compress store ..." for a store).
void CheckCompressionGroupWidth(const Inst& inst, uint32_t width);
V31BInstList assemble_normal_store(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_store_mode4(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_store_mode5(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

// ---- Element-wise unit ----
V31BInstList assemble_channel_reduce(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_elementwise(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_correlation(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_lut(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

// ---- DSU ----
V31BInstList assemble_roi_resize(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
/// The row (`axis` 1) or column (`axis` 2) inside `input` of the fixed-point source coordinate `a`
/// with `bits` fraction bits; `input_info` is the input's record.
int32_t MapResizeCoord(int64_t a, uint32_t axis, const Tensor& input, uint32_t bits, const tinfo& input_info);
V31BInstList assemble_warping(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
/// To the DSU or the element-wise unit, by the module the configuration gives the pooling.
V31BInstList assemble_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_dsu_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_eltwise_pooling(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

// ---- Transform unit ----
V31BInstList assemble_set_constant(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_slice_fill(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
V31BInstList assemble_reorder(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);
/// Checks every transform word of a fetch's `list` (steps and starts the unit accepts); a refused
/// word is a user error naming `inst`. `element_bits`: of the output's elements.
void CheckFetchRoi(const Inst& inst, const V31BInstList& list, uint32_t element_bits);

// ---- Filter ----
/// `records` are the filter outputs written so far in the compile (the assembler's).
V31BInstList assemble_filter(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                             V31FilterRecords& records);

}  // namespace v31
}  // namespace qxdk
