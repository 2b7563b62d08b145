// The DDR address limit of second-generation load and store words: the 2 GB message and the
// setters of the signed 28-bit address field in 16-byte units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "isa/v31/v31_binst.h"
#include "march/interface/compiler_options.h"

namespace qxdk::v31 {

/// "The address of ddr should not exceed 2GB", with the tip to compile at -O2 or -O3 when the
/// options of the last call on this thread that passed them (each assembly does) have an
/// optimisation level below 2; without any such call, no tip.
std::string MakeDdrLimitMessage(const CompilerOptions* options);

/// Stores `address` (16-byte units) in the word's DDR address field. A value outside
/// [-134217728, 134217727] ends the compile: "unsupported model: " and the limit message,
/// status 1.
void SetDdrAddress(isa::V31Load& word, int64_t address);
void SetDdrAddress(isa::V31LoadUv& word, int64_t address);
void SetDdrAddress(isa::V31Store& word, int64_t address);
void SetDdrAddress(const std::shared_ptr<isa::V31Load>& word, int64_t address);
void SetDdrAddress(const std::shared_ptr<isa::V31LoadUv>& word, int64_t address);
void SetDdrAddress(const std::shared_ptr<isa::V31Store>& word, int64_t address);

}  // namespace qxdk::v31
