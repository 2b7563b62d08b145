// Binding the arrays of the MXNet parameter file to the instruction graph: the name map, the
// lookups and conversions every kind uses, and the entry that walks the graph.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "frontend/mxnet/mxnet_params.h"

namespace qxdk {

class Inst;
class Tensor;

/// Full parameter name ("arg:" or "aux:" included) to its record in the caller's array list; a
/// name that occurs twice maps to the later record.
using ParamMap = std::map<std::string, const MxnetParamArray*>;

/// Puts the arrays named `names` into the instructions of `insts` (graph order): data, shifts,
/// scales and tables. Every failure ends the process; nothing is returned half-bound.
void BindMxnetParams(const std::vector<Inst*>& insts, const std::vector<std::string>& names,
                     const std::vector<MxnetParamArray>& arrays);

/// Turns every bound stepwise fit of int8 values whose table clamps each input to 0 .. b
/// (0 < b < 127) at its input's shifts, MXNet's form of a bounded ReLU, into the ReluX of bound
/// b in its place, and every leaky ReLU of int8 values of slope 0 on every channel at its
/// input's shifts, MXNet's form of a ReLU, into the ReluX of bound 127. Run after
/// BindMxnetParams, which gives the tables and the slopes.
void FoldBoundedReluTables(std::vector<std::shared_ptr<Inst>>& insts);

/// The four dimensions of a record as a T4 (n, h, w, c); the reader keeps each below 2^24.
T4<uint32_t> GetParamDims(const MxnetParamArray& record);
/// The number of elements of `dims`; UINT64_MAX when the product passes 64 bits.
uint64_t CountElements(const T4<uint32_t>& dims);

// ---- Lookups and conversions; a key is a full name, a missing key ends the run (status 2) ----

/// The record of `key`.
const MxnetParamArray& GetParamRecord(const ParamMap& map, const std::string& key);
/// The instruction-IR element type of the array of `key` (int8, uint8, int32 or float32).
uint32_t GetParamElementType(const ParamMap& map, const std::string& key);
/// The int32 values of `key`; an array of another type ends the run.
std::vector<int32_t> GetInt32Param(const ParamMap& map, const std::string& key);
/// The values of `key` as int8: int8 arrays as they are, int32 and float32 arrays when every value
/// is exactly an int8 value.
std::vector<int8_t> GetInt8Param(const ParamMap& map, const std::string& key);
/// The record of "arg:" + the tensor's name, whose four dimensions must be the tensor's real
/// dimensions (status 1 otherwise).
const MxnetParamArray& GetCheckedArgParam(const ParamMap& map, const Inst& inst, const Tensor& tensor);
/// `count` must be the number of elements of the tensor's real dimensions (status 1); `hint`,
/// when not empty, follows the message on a line of its own.
void CheckParamElementCount(const Inst& inst, uint64_t count, const Tensor& tensor, const std::string& hint = "");
/// The record of "aux:" + `name` of MXNet type `code` holding `count` elements (status 1 otherwise).
const MxnetParamArray& GetSQuantiAuxParam(const ParamMap& map, const std::string& name, uint64_t count, int32_t code);
/// One value: the tensor's single shift; one per shift entry of the tensor: its shifts.
void SetShiftsFromParam(Tensor& tensor, const std::vector<int8_t>& values);
/// The only output takes the first input's shifts, and its scales when the input has them.
void PropagateShiftScale(Inst& inst);

}  // namespace qxdk
