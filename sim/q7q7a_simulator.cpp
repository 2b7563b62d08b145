// The first-generation simulator: construction, the handler table, the protocol operations the
// handlers share, the hazard test, the Check instruction and the resizer set-up of a call.
#include "sim/q7q7a_simulator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/q7q7a_config.h"
#include "sim/q7_compute_handlers.h"
#include "sim/q7_conv_handler.h"
#include "sim/q7_funccall.h"
#include "sim/q7_handlers.h"
#include "sim/q7_move_handlers.h"
#include "sim/q7_post_process_handler.h"
#include "sim/q7_roi_handlers.h"

namespace qxdk {
namespace {

using isa::Q7FamilyBInst;
using isa::Q7Opcode;

// Load, LoadPyramid, Store, Conv and Pooling switch handler with the revision, while the other
// five entries are the same function in both tables. A change to one of those shared handlers
// therefore reaches both chips, and it must cope with the instruction classes of either.
std::map<uint32_t, Q7Handler> MakeHandlerTable(bool second_revision) {
  using O = Q7Opcode;
  return {
      {static_cast<uint32_t>(O::kFetchResizedImage), &RunFetchResizedImage},
      {static_cast<uint32_t>(O::kLoad), second_revision ? &ExecuteQ7ALoad : &ExecuteQ7Load},
      {static_cast<uint32_t>(O::kLoadPyramid), second_revision ? &ExecuteQ7ALoadPyramid : &ExecuteQ7LoadPyramid},
      {static_cast<uint32_t>(O::kStore), second_revision ? &ExecuteQ7AStore : &ExecuteQ7Store},
      {static_cast<uint32_t>(O::kReorder), &RunReorder},
      {static_cast<uint32_t>(O::kFetchRoi), &RunFetchRoi},
      {static_cast<uint32_t>(O::kConv), second_revision ? &ExecuteQ7AConv : &RunConv},
      {static_cast<uint32_t>(O::kPooling), second_revision ? &ExecuteQ7APooling : &RunPooling},
      {static_cast<uint32_t>(O::kRoiResize), &RunRoiResize},
      {static_cast<uint32_t>(O::kPostProcess), &RunPostProcess},
  };
}

// The march test passes for any configuration of the two chips, but the cast still yields null
// when the object is not a Q7Q7AConfig. Code that reads `config` has to allow for that.
const Q7Q7AConfig* AsFirstGeneration(const MarchConfig& config) {
  QXDK_CHECK(config.march == kMarchQ7 || config.march == kMarchQ7A, "");
  return dynamic_cast<const Q7Q7AConfig*>(&config);
}

// The Check's wait flags in the order they are served: its field index, the opcode waited for,
// and the label of the wait.
struct CheckWait {
  uint32_t field;
  Q7Opcode opcode;
  const char* label;
};
// PostProcess has no row because its two flags must be judged together; RunCheck handles it after
// this table. Any other opcode that a Check can wait for needs a row here, or its flag is ignored.
constexpr CheckWait kCheckWaits[] = {
    {isa::q7_check::kLoad, Q7Opcode::kLoad, "load"},
    {isa::q7_check::kLoadPyramid, Q7Opcode::kLoadPyramid, "loadpyramid"},
    {isa::q7_check::kStore, Q7Opcode::kStore, "store"},
    {isa::q7_check::kConv, Q7Opcode::kConv, "conv"},
    {isa::q7_check::kPooling, Q7Opcode::kPooling, "pooling"},
    {isa::q7_check::kRoiResize, Q7Opcode::kRoiResize, "roiresize"},
    {isa::q7_check::kReorder, Q7Opcode::kReorder, "reorder"},
    {isa::q7_check::kFetchRoi, Q7Opcode::kFetchRoi, "fetchroi"},
};
constexpr uint32_t kCheckPostProcessStage2 = isa::q7_check::kPostProcessStage2;
constexpr uint32_t kCheckPostProcessStage1 = isa::q7_check::kPostProcessStage1;

}  // namespace

// Both tables are built on the first call, whichever revision is asked for, and live until the
// program ends, so the returned reference stays valid. The constructor copies the table into
// `handlers`, so replacing an entry in one simulator leaves the others unchanged.
const std::map<uint32_t, Q7Handler>& Q7HandlerTable(bool second_revision) {
  static const std::map<uint32_t, Q7Handler> kQ7 = MakeHandlerTable(false);
  static const std::map<uint32_t, Q7Handler> kQ7A = MakeHandlerTable(true);
  return second_revision ? kQ7A : kQ7;
}

// The parameter has been moved into the base by the time the members are initialised, so they read
// the configuration through `this->march_config()`. Reading the parameter there would dereference
// null.
Q7Q7ASimulator::Q7Q7ASimulator(std::unique_ptr<MarchConfig> march_config, int32_t core_index)
    : Simulator(std::move(march_config), core_index),
      config(AsFirstGeneration(this->march_config())),
      handlers(Q7HandlerTable(this->march_config().march == kMarchQ7A)) {}

Q7Q7ASimulator::~Q7Q7ASimulator() = default;

std::shared_ptr<isa::Funccall> Q7Q7ASimulator::DecodeFunccall(const uint8_t* descriptor) const {
  if (march_config().march == kMarchQ7A) return std::make_shared<Q7AFunccall>(Q7AFunccall::Decode(descriptor));
  return std::make_shared<Q7Funccall>(Q7Funccall::Decode(descriptor));
}

// Callers keep the index rather than a reference, since appending may relocate the elements;
// outstanding entries store it as `tqf_index`, so records must not be removed or reordered while
// an entry is waiting.
size_t Q7Q7ASimulator::MakeTQFForSim(const std::shared_ptr<const BInst>& inst) {
  tqf_records.push_back(::qxdk::MakeTQFForSim(inst));
  return tqf_records.size() - 1;
}

std::shared_ptr<const BInst> Q7Q7ASimulator::TakeSetting(uint32_t opcode,
                                                         const std::function<bool(const BInst&)>& skip) {
  std::shared_ptr<const BInst> taken;
  size_t found = 0;
  // The counter and result are captured by reference because the algorithm may copy the predicate.
  // Skipped settings stay pending and are not counted: with two settings of the opcode and one
  // skipped, the other is returned.
  std::erase_if(pending_settings, [&](const std::shared_ptr<const BInst>& inst) {
    if (inst->GetOpcode() != opcode) return false;
    if (skip && skip(*inst)) return false;
    taken = inst;
    ++found;
    return true;
  });
  if (found != 1) AbortInstructionError();
  return taken;
}

AccessRecord& Q7Q7ASimulator::StartOutstanding(const std::shared_ptr<const BInst>& inst,
                                               const std::vector<InstUnit>& units) {
  // Entries are matched by object identity, not by content, so two equal instructions get separate
  // entries.
  auto entry = std::find_if(outstanding.begin(), outstanding.end(),
                            [&](const auto& pair) { return pair.first.get() == inst.get(); });
  if (entry == outstanding.end()) {
    outstanding.emplace_back(inst, AccessRecord{});
    // Looked up again because the append may have invalidated the iterator.
    entry = outstanding.end() - 1;
  }
  // Only the units are replaced; whatever else an existing record holds is kept. The returned
  // reference should be used before `outstanding` next changes.
  entry->second.units.clear();
  for (InstUnit unit : units) entry->second.units.push_back(static_cast<int32_t>(unit));
  return entry->second;
}

// Compares each pair once. PostProcess occupies two units, and sharing either one is enough to
// abort.
void Q7Q7ASimulator::CheckHazards() const {
  for (size_t i = 0; i < outstanding.size(); ++i) {
    const std::vector<int32_t>& units = outstanding[i].second.units;
    for (size_t j = i + 1; j < outstanding.size(); ++j) {
      for (int32_t unit : outstanding[j].second.units) {
        if (std::find(units.begin(), units.end(), unit) != units.end()) AbortWithMessage("Instruction errors detected");
      }
    }
  }
  CheckAccessConflicts();
}

void Q7Q7ASimulator::RunCheck(const std::shared_ptr<const BInst>& check) {
  const auto* family = dynamic_cast<const Q7FamilyBInst*>(check.get());
  QXDK_CHECK(family != nullptr && check->GetOpcode() == static_cast<uint32_t>(Q7Opcode::kCheck), "");
  // Runs before any entry is taken out, so the instructions this Check waits for are still tested
  // against all the others.
  CheckHazards();
  const size_t record_index = MakeTQFForSim(check);

  // Keeps the instructions and their records alive after they leave `outstanding`, because the
  // timing step below still needs them.
  std::vector<std::pair<std::shared_ptr<const BInst>, AccessRecord>> waited;
  // Exactly one outstanding entry must match; it leaves `outstanding`.
  const auto take_one = [&](auto&& matches) {
    auto found = outstanding.end();
    size_t matching = 0;
    for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
      if (matches(*it)) {
        found = it;
        ++matching;
      }
    }
    if (matching != 1) AbortInstructionError();
    waited.push_back(std::move(*found));
    outstanding.erase(found);
  };
  for (const CheckWait& wait : kCheckWaits) {
    if (family->GetFieldValue(wait.field) == 0) continue;
    const auto opcode = static_cast<uint32_t>(wait.opcode);
    take_one([opcode](const auto& entry) { return entry.first->GetOpcode() == opcode; });
  }
  const bool stage2 = family->GetFieldValue(kCheckPostProcessStage2) != 0;
  const bool stage1 = family->GetFieldValue(kCheckPostProcessStage1) != 0;
  // Stage 2 cannot be waited for alone: the accepted combinations are neither flag, stage 1, or
  // both.
  if (stage2 && !stage1) AbortInstructionError();
  if (stage1) {
    // Stages 1 and 2 wait for the block that ends a sequence; stage 1 alone for one that does not.
    const int32_t last_flag = stage2 ? 1 : 0;
    const auto opcode = static_cast<uint32_t>(Q7Opcode::kPostProcess);
    take_one([opcode, last_flag](const auto& entry) {
      if (entry.first->GetOpcode() != opcode) return false;
      const auto flag = entry.second.attributes.find("block_last_flag");
      // An entry without the attribute matches neither case, so waiting for it ends in the
      // instruction error.
      return flag != entry.second.attributes.end() && flag->second == last_flag;
    });
  }

  // The two clocks are tracked independently. With first_clock at 100, a waited instruction ending
  // at 130 gives a cost of 30, while one that ended at 90 leaves the minimum of 4.
  uint64_t finish1 = first_clock + 4;
  uint64_t finish2 = second_clock + 4;
  for (const auto& [inst, record] : waited) {
    if (inst_index.count(inst.get()) == 0) throw std::out_of_range("map::at");
    QXDK_CHECK(record.tqf_index < tqf_records.size(), "");
    TQFBase& timing = *tqf_records[record.tqf_index];
    finish1 = std::max(finish1, timing.GetFirstAddress());
    finish2 = std::max(finish2, timing.GetSecondAddress());
  }
  TQFBase& own = *tqf_records[record_index];
  own.SetFirstOffset(first_clock);
  own.SetSecondOffset(second_clock);
  own.cost = finish1 - first_clock;
  own.second_cost = finish2 - second_clock;
  own.SetSimValue(2);
}

void Q7Q7ASimulator::FillResizerBufferForFunccall(const FunccallRunContext& context) {
  const auto* call = dynamic_cast<const Q7Funccall*>(context.funccall);
  QXDK_CHECK(call != nullptr, "");
  // A disabled resizer returns before any check, so its other fields may hold anything and the
  // buffer state is untouched.
  if (call->Get(Q7Funccall::kResizerDisable) != 0) return;

  const ResizerConfig& limits = march_config().resizer_config;
  const uint32_t alignment = march_config().bus_width;
  const uint32_t width_unit = limits.resizer_value_b;
  const uint32_t y = call->Get(Q7Funccall::kYAddress);
  const uint32_t u = call->Get(Q7Funccall::kUvAddress);
  const uint32_t stride = call->Get(Q7Funccall::kResizerImgStride);
  // Sizes are stored minus one, so a field of 1079 means 1080 rows. Widening before the addition
  // keeps the largest field value from wrapping to zero.
  const int64_t image_h = int64_t{call->Get(Q7Funccall::kResizerImgHeightM1)} + 1;
  const int64_t image_w = int64_t{call->Get(Q7Funccall::kResizerImgWidthM1)} + 1;
  const uint64_t dest_h = uint64_t{call->Get(Q7Funccall::kDestHeightM1)} + 1;
  const uint64_t dest_w = uint64_t{call->Get(Q7Funccall::kDestWidthM1)} + 1;
  const uint32_t step_h = call->Get(Q7Funccall::kStepH);
  const uint32_t step_w = call->Get(Q7Funccall::kStepW);
  // The region bounds are signed and inclusive: top 0 and bottom 63 cover 64 rows. Negative values
  // start the region outside the image.
  const int64_t top = call->GetSigned(Q7Funccall::kRoiTop);
  const int64_t bottom = call->GetSigned(Q7Funccall::kRoiBottom);
  const int64_t left = call->GetSigned(Q7Funccall::kRoiLeft);
  const int64_t right = call->GetSigned(Q7Funccall::kRoiRight);
  const auto align_ceil = [](uint64_t v, uint64_t a) { return (v + a - 1) / a * a; };

  bool valid = y % alignment == 0 && u % alignment == 0 && stride % alignment == 0 && stride >= image_w;
  valid = valid && dest_h >= limits.resizer_min_height && dest_h <= limits.resizer_max_height &&
          dest_w >= limits.resizer_min_width && dest_w <= limits.resizer_max_width && dest_w % width_unit == 0 &&
          align_ceil(dest_h, 2) * align_ceil(dest_w, width_unit) <= limits.resizer_max_area;
  valid = valid && step_h <= 511 && step_w <= 511;
  // The region spans at most 256 rows by 512 columns and may overhang the image, but must overlap
  // it. Even starts with odd inclusive ends give even sizes, which is demanded at the ends only
  // when the chroma address is non-zero.
  valid = valid && top <= bottom && left <= right && top >= -256 && left >= -256 && bottom - top <= 255 &&
          right - left <= 511 && top % 2 == 0 && left % 2 == 0 && (u == 0 || (bottom % 2 != 0 && right % 2 != 0)) &&
          bottom >= 0 && right >= 0 && top <= image_h - 1 && left <= image_w - 1;
  if (valid) {
    // The rows the steps reach must cover the rows the region has, in groups of 32.
    int64_t rows = static_cast<int64_t>((dest_h - 1) * step_h / 256 + 1);
    // Rows above the image use up steps without reading image rows, so a top of -16 takes 16 off
    // the reach.
    if (top < 0) rows += top;
    const int64_t available = std::min(bottom + 1, image_h) - std::max<int64_t>(top, 0);
    const int64_t reached_groups = (rows < 0 ? 0 : rows / 32) + 1;
    const int64_t needed_groups = available <= 0 ? 0 : (available + 31) / 32;
    valid = reached_groups >= needed_groups;
  }
  valid = valid && resizer_buffer_free != 0;
  if (!valid) FailFunccall();

  // The descriptor's addresses point at the region's first row inside the image and its
  // bus-aligned column. These offsets are subtracted to recover each plane's origin, since the
  // request gives the start position relative to the whole image.
  const int64_t column =
      AlignFloor<int32_t>(static_cast<int32_t>(std::clamp<int64_t>(left, 0, image_w - 1)), alignment);
  const int64_t row_offset = std::clamp<int64_t>(top, 0, image_h - 1) * stride;
  const int64_t half_top = top / 2;
  // Chroma has half the rows, so a top of 10 moves 5 chroma rows down. The column offset is shared
  // with the Y plane.
  const int64_t chroma_row_offset = half_top >= 0 ? std::min(half_top, image_h / 2 - 1) * stride : 0;

  // The planes the fill reads must lie in device memory: the Y plane's rows, and the chroma plane's
  // half as many rows of the width rounded up to even.
  const auto inside = [this, stride](int64_t origin, int64_t rows, int64_t width) {
    // The last row counts only its width, not a full stride: 4 rows of width 50 at stride 64 need
    // 3 * 64 + 50 = 242 bytes. Signed 64-bit arithmetic lets a negative origin be caught before a
    // pointer is formed from it.
    return origin >= 0 && origin + (rows - 1) * int64_t{stride} + width <= int64_t{tnx_memory_size};
  };
  const bool has_chroma = call->Get(Q7Funccall::kUvEnable) != 0;
  if (!inside(int64_t{y} - (column + row_offset), image_h, image_w)) FailFunccall();
  if (has_chroma && !inside(int64_t{u} - (column + chroma_row_offset), (image_h + 1) / 2, (image_w + 1) / 2 * 2)) {
    FailFunccall();
  }

  ResizerFillRequest request;
  request.image = tnx_memory_base + y - (column + row_offset);
  request.chroma = has_chroma ? tnx_memory_base + u - (column + chroma_row_offset) : nullptr;
  request.mode = 1;
  request.height = static_cast<uint32_t>(image_h);
  request.width = static_cast<uint32_t>(image_w);
  request.stride = stride;
  // Start positions carry eight fractional bits like the steps, whereas the end positions below
  // stay in whole pixels.
  request.start_y = static_cast<int32_t>(top * 256);
  request.start_x = static_cast<int32_t>(left * 256);
  request.end_y = static_cast<int32_t>(bottom);
  request.end_x = static_cast<int32_t>(right);
  request.step_h = step_h;
  request.step_w = step_w;
  request.dst_height = static_cast<uint32_t>(dest_h);
  request.dst_width = static_cast<uint32_t>(dest_w);
  request.nearest_padding = call->Get(Q7Funccall::kNearestPadding) != 0;
  request.reserved = 0;
  request.padding_value = 128;
  FillResizerBuffer(request);
  // The flag had to be non-zero to get here, and the fill is expected to clear it; a buffer still
  // marked free is treated as an internal error.
  if (resizer_buffer_free != 0) QXDK_INTERNAL_ERROR("should not be read now");
}

}  // namespace qxdk
