// FindInPlaceInput: whether an instruction computes its output in place over one of its inputs,
// told by their SRAM placements.
#pragma once

namespace qxdk {

class Inst;
class Tensor;

/// The first input (lowest index) placed where the only output is: the same first slice and last
/// slice of its SRAM range and the same SRAM position. Null when the Inst has no output, when the
/// output's range or position is unset, or when no input matches; more than one output is an
/// internal error. An input whose range has no slice height matches nothing.
Tensor* FindInPlaceInput(const Inst& inst);

}  // namespace qxdk
