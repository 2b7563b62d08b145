// The reference several pass benchmarks measure against: one CollectUniqueTensors walk of the
// same Inst list, in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk::bench {

inline void TimeTensorWalk(benchmark::State& state, const std::vector<std::shared_ptr<Inst>>& insts) {
  for (auto _ : state) {
    std::vector<Tensor*> tensors = CollectUniqueTensors(insts.begin(), insts.end());
    benchmark::DoNotOptimize(tensors.data());
  }
}

}  // namespace qxdk::bench
