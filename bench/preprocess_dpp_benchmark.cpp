// Timing of one PassPreProcessDpp run on the first generation over graphs of 50 and 500 detection
// post-processes, each fed by a convolution of its own whose anchor channels need padding. The
// target: the time per detection post-process with 500 within twice that with 50.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "march/q7q7a_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

// Builds graphs of independent convolution and detection pairs and times one PassPreProcessDpp run
// over them. Feature and Table make the tensors, and MakeGraph joins each pair through a shared
// feature tensor. Every iteration builds a new graph with the timer paused, runs the pass, and
// checks that it counted exactly three changes per post-process. main then compares the runs with
// 500 and 50 pairs by their benchmark names.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->SetShift(2);
  return t;
}

std::shared_ptr<Tensor> Table(const std::string& name, uint32_t count) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  t->SetDefaultDimVectorMapper(4, false);
  t->SetRealDimVector({1, 1, 1, count});
  t->SetData(std::vector<int32_t>(count, 3));
  t->SetShift(7);
  return t;
}

// Per detection post-process: a 1x1 convolution writing 2 anchors of 5 classes (18 channels).
std::vector<std::shared_ptr<Inst>> MakeGraph(int count) {
  std::vector<std::shared_ptr<Inst>> insts;
  for (int i = 0; i < count; ++i) {
    // The index goes into the tensor and instruction names, so no two pairs share a name.
    const std::string id = std::to_string(i);
    auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w" + id);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({18, 1, 1, 4});
    // 72 = 18 x 1 x 1 x 4, the element count of the dimensions set above; the two must change
    // together.
    weight->SetData(std::vector<int8_t>(72, 1));
    weight->SetShift(0);
    auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("b" + id);
    bias->SetDefaultDimVectorMapper(false);
    bias->SetRealDimVector({18, 1, 1, 1});
    bias->SetData(std::vector<int32_t>(18, 0));
    bias->SetShift(0);
    // The same tensor object is the convolution's output and the post-process's first input, which
    // is what links the two instructions.
    auto feature = Feature("f" + id, {1, 16, 16, 18});
    insts.push_back(MakeConvInst("conv" + id, Feature("x" + id, {1, 16, 16, 4}), weight, bias, nullptr, feature, {1, 1},
                                 {0, 0}, {1, 1}, 1));
    DetectionPostProcessAttr attr;
    attr.num_anchors = {2};
    attr.class_num_list = {5};
    attr.use_clipping_list = {1};
    attr.anchor_start_addr = {0};
    attr.class_offset_list = {0};
    attr.feature_stride_h = {1};
    attr.feature_stride_w = {1};
    attr.__h_block_size_list__ = {64};
    attr.__w_block_size_list__ = {64};
    insts.push_back(std::make_shared<DetectionPostProcessInst>(
        "dpp" + id, std::vector<std::shared_ptr<Tensor>>{feature, Table("anchors" + id, 8), Table("exps" + id, 16)},
        std::vector<std::shared_ptr<Tensor>>{Feature("boxes" + id, {1, 1, 1, 64})}, std::move(attr)));
  }
  return insts;
}

void BM_PreProcessDpp(benchmark::State& state) {
  Q7Q7AConfig march(kMarchQ7);
  CompilerOptions options;
  options.pe_num = 1;
  pass::PassPreProcessDpp preprocess;
  for (auto _ : state) {
    // The pass changes the graph it is given, so a graph cannot be reused for the next iteration;
    // building one stays off the clock.
    state.PauseTiming();
    pass::PassManager pm(&march, &options, MakeGraph(static_cast<int>(state.range(0))), nullptr);
    state.ResumeTiming();
    preprocess.Run(pm);
    // Formatting, encoding and padding of every detection post-process.
    if (pm.num_changes_ != static_cast<uint64_t>(3 * state.range(0))) state.SkipWithError("unexpected changes");
    benchmark::DoNotOptimize(pm.insts_.data());
    state.PauseTiming();
    // Drops the list's references to the instructions while the timer is paused; pm itself is
    // destroyed after it resumes.
    pm.insts_.clear();
    state.ResumeTiming();
  }
}
// The arguments become the name suffixes /50 and /500, which the strings in main must match.
BENCHMARK(BM_PreProcessDpp)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"time per DPP, 500 against 50", "BM_PreProcessDpp/500", "BM_PreProcessDpp/50", 2.0, 500, 50}});
}
