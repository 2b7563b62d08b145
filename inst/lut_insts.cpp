// Construction, table checks and cloning of the table instructions.
#include "inst/lut_insts.h"

#include <limits>

#include "common/report.h"

namespace qxdk {

namespace {

// Checks and stores the tables of the stepwise fit, and builds the lookup-table instructions. A
// boundary table is either empty or full length and strictly increasing, and a bad one ends the
// program; a values table of the wrong length is merely refused by its setter. Cloning repeats
// both checks, because the table members are public and can be written without the setters.
void CheckBoundaryTable(const std::vector<int32_t>& table) {
  if (!table.empty() && table.size() != StepwiseFitInst::kBoundaryCount) {
    ReportErrorAndExit("stepwise fit layer boundary table length illegal. should be 255-element, but ", table.size());
  }
  for (size_t i = 0; i < table.size(); ++i) {
    // The first entry is compared with the lowest int32, so that value itself is refused as a
    // boundary.
    const int32_t below = i == 0 ? std::numeric_limits<int32_t>::min() : table[i - 1];
    if (table[i] <= below) ReportErrorAndExit("stepwise fit layer boundary table is not strictly increasing.");
  }
}

}  // namespace

LutInst::LutInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                 std::shared_ptr<lut::LutAttrForTnx> attr)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}), lut_attr(std::move(attr)) {}

QXDK_DEFINE_INST_CLASS_BASICS(LutInst, LUT)

std::shared_ptr<LutInst> MakeLutInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                     const LutParams& lut_params) {
  // The encoded table starts null, and the parameters are filled in afterwards because the
  // constructor doesn't take them.
  auto inst = std::make_shared<LutInst>(std::move(name), std::move(in), std::move(out), nullptr);
  inst->params = lut_params;
  return inst;
}

// Type and accept are defined separately here because this class writes its own Clone below.
QXDK_DEFINE_INST_TYPE(StepwiseFitInst, STEPWISE_FIT)
QXDK_DEFINE_INST_ACCEPT(StepwiseFitInst)

// The clone's tables pass the checks that guard every setting of them.
std::shared_ptr<Inst> StepwiseFitInst::Clone() const {
  CheckBoundaryTable(boundary_table_);
  // Unlike the boundary table, the values may not be empty here: cloning before they are set ends
  // the program.
  if (stepwise_values_.size() != kValueCount) {
    ReportErrorAndExit("stepwise fit layer output table length illegal. should be 256-element, but ",
                       stepwise_values_.size());
  }
  return CloneAs<StepwiseFitInst>();
}

void StepwiseFitInst::SetBoundaryTable(std::vector<int32_t> table) {
  // The check comes before the move, so a table is stored only once it has passed.
  CheckBoundaryTable(table);
  boundary_table_ = std::move(table);
}

bool StepwiseFitInst::SetStepwiseValues(std::vector<int8_t> values) {
  // The length is tested first, so a refused call leaves the old values untouched.
  if (values.size() != kValueCount) return false;
  stepwise_values_ = std::move(values);
  return true;
}

bool StepwiseFitInst::HasInt8Rises() const {
  if (stepwise_values_.size() != kValueCount) return false;
  int32_t before = 0;
  for (const int8_t value : stepwise_values_) {
    // The difference is taken in 32 bits because two int8 values can lie up to 255 apart. A step
    // from 100 to -100 is a rise of -200, which gives false; the first rise, from 0, always fits.
    const int32_t rise = int32_t{value} - before;
    if (rise < -128 || rise > 127) return false;
    before = value;
  }
  return true;
}

std::shared_ptr<StepwiseFitInst> MakeStepwiseFitInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                     std::vector<std::shared_ptr<Tensor>> outs) {
  if (ins.size() != 1) QXDK_INTERNAL_ERROR("Linear fit layer should have only 1 input, but ", ins.size());
  if (outs.size() != 1) QXDK_INTERNAL_ERROR("Linear fit layer should have only 1 output, but ", outs.size());
  auto inst = std::make_shared<StepwiseFitInst>(std::move(name), std::move(ins), std::move(outs));
  // The output kind is set only after construction, when the instruction already holds its one
  // input and one output.
  inst->SetOutputKind();
  return inst;
}

QXDK_DEFINE_INST_CLASS_BASICS(SoftmaxOutputInst, SOFTMAX_OUTPUT)
QXDK_DEFINE_INST_CLASS_BASICS(SoftmaxDivSumInst, SOFTMAX_DIV_SUM)
QXDK_DEFINE_INST_CLASS_BASICS(LayerNormInst, LAYERNORM)

}  // namespace qxdk
