// Matching the input names of the command line to a GraphDef's placeholders, from 5,000 to 40,000
// placeholders named in the reverse of their graph order: the cost per placeholder must stay flat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "frontend/tensorflow/proto/graph.pb.h"
#include "frontend/tensorflow/tf_front_end_context.h"

namespace {

void BM_AssignNamedPlaceholders(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  tensorflow::GraphDef graph;
  for (int i = 0; i < count; ++i) {
    tensorflow::NodeDef* node = graph.add_node();
    node->set_name("input_" + std::to_string(i));
    node->set_op("Placeholder");
    (*node->mutable_attr())["dtype"].set_type(static_cast<tensorflow::DataType>(qxdk::tf::kDtInt8));
  }
  // The INFO lines of the assignment (three per placeholder) go nowhere.
  std::fflush(stderr);
  const int saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  const auto run = [&](benchmark::State* timed) {
    auto ctx = std::make_unique<qxdk::tf::TfFrontEndContext>();
    *ctx->graph = graph;
    qxdk::tf::BuildTables(*ctx);
    qxdk::CompilerCommandLine options;
    for (int i = count - 1; i >= 0; --i) {
      options.input_names.push_back("input_" + std::to_string(i));
      options.input_shapes.push_back({1, 8, 8, i % 64 + 1});
      options.input_sources.push_back("ddr");
    }
    if (timed != nullptr) timed->ResumeTiming();
    qxdk::tf::AssignPlaceholders(*ctx, options);
    benchmark::DoNotOptimize(options.input_names.data());
    if (timed != nullptr) timed->PauseTiming();  // the context is freed outside the measurement
  };
  // Each INFO text is written once per program: a first run writes them all, so that every
  // measured run, whatever the count, does the same work.
  run(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    run(&state);
    state.ResumeTiming();
  }
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(null_fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_AssignNamedPlaceholders)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"cost per placeholder at 40,000 / at 5,000 named inputs", "BM_AssignNamedPlaceholders/40000",
        "BM_AssignNamedPlaceholders/5000", 1.5, 40000, 5000}});
}
