// SQuantiParam, the integer requantisation parameters of scale-quantised instructions, and the
// SQuantiInst mix-in that holds them shared between an Inst and its clones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxdk {

namespace kernel {

/// Each vector holds one value per output channel or one value for the whole tensor; an empty
/// vector means the parameter is absent. The names are those of the model parameter arrays.
struct SQuantiParam {
  std::vector<int8_t> accu_right_shift;
  std::vector<int32_t> output_scale;
  std::vector<int8_t> output_right_shift;
  std::vector<int32_t> sumin_scale;
  std::vector<int8_t> sumin_left_shift;
  std::vector<int8_t> bias_left_shift;
  std::vector<int32_t> input_scale;      ///< exclusive with input_left_shift
  std::vector<int8_t> input_left_shift;  ///< exclusive with input_scale
  std::string bias_left_shift_name;
  std::string accu_right_shift_name;
  std::string output_scale_name;
  std::string output_right_shift_name;
  std::string sumin_left_shift_name;
  std::string sumin_scale_name;

  /// True when every vector holds at most one distinct value.
  bool IsPerTensor() const;
};

/// Turns a per-tensor record into a per-channel one of `channels` entries (absent parameters
/// stay absent). A per-channel record is an internal error.
void AdjustPerChannelQuantiSize(SQuantiParam& param, uint32_t channels);

}  // namespace kernel

/// Mix-in (second base of the scale-quantised Insts). Clones share the record; a stage that
/// changes the parameters of one Inst only calls UnshareSQuantiParam first.
class SQuantiInst {
 public:
  std::shared_ptr<kernel::SQuantiParam> sq_param;  ///< null until the first SetSQuantiParam

  /// Creates the record when there is none, then assigns every field of `value` into it (which
  /// writes through to every Inst that shares it).
  void SetSQuantiParam(const kernel::SQuantiParam& value);
  /// Replaces a held record by a private copy.
  void UnshareSQuantiParam();

  // ---- Equality ----
  /// Both records absent, or both present with the same shifts and scales (the names are not
  /// compared). Two Insts that share one record are always the same here.
  bool IsSameParam(const SQuantiInst& other) const;
};

}  // namespace qxdk
