// A benchmark program's main that prints, after the runs, each named ratio of two measured times
// against its target, so that a speed goal is read off one run on one machine.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qxdk::bench {

/// `numerator` and `denominator` are benchmark names as printed ("BM_Load/10000"); each time is
/// divided by its `*_scale` first (an item count, to compare costs per item). A target of 0 is
/// none: the ratio is a figure to read, printed without a verdict.
struct Ratio {
  const char* what;
  const char* numerator;
  const char* denominator;
  double target;
  double numerator_scale = 1;
  double denominator_scale = 1;
};

/// The counter in which a benchmark that runs threads of its own reports the processor time of
/// the whole process, every thread's, per iteration, in nanoseconds (see ProcessCpuNs).
inline constexpr const char* kProcessCpuCounter = "process_cpu_ns";

/// The processor time of the whole process so far, every thread's, in nanoseconds.
inline double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

/// Sets kProcessCpuCounter from the process's processor time when the benchmark loop started,
/// per iteration of the loop. In a benchmark of several threads, thread 0 alone calls it: the
/// counter covers the work of all of them.
inline void SetProcessCpuCounter(benchmark::State& state, double start_ns) {
  state.counters[kProcessCpuCounter] =
      benchmark::Counter(ProcessCpuNs() - start_ns, benchmark::Counter::kAvgIterations);
}

inline double TimeUnitToNanoseconds(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1;
    case benchmark::kMicrosecond:
      return 1e3;
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kSecond:
      return 1e9;
  }
  return 1;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The processor time says what the benchmark's own thread did, whatever else the machine
      // runs; it means nothing for a time set by hand or spread over threads.
      const bool own_thread = run.threads == 1 && run.run_name.time_type != "manual_time";
      // Real time per iteration in nanoseconds, whatever unit the benchmark prints in.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        if (own_thread) {
          cpu_times_[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
      }
      // A repeated benchmark counts by its median, under its name without the "_median" suffix.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime() * TimeUnitToNanoseconds(run.time_unit);
        if (own_thread) {
          cpu_times_[run.run_name.str()] = run.GetAdjustedCPUTime() * TimeUnitToNanoseconds(run.time_unit);
        }
      }
      const bool counted = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      const auto process = run.counters.find(kProcessCpuCounter);
      if (counted && process != run.counters.end()) {
        process_cpu_times_[run.run_type == Run::RT_Iteration ? run.benchmark_name() : run.run_name.str()] =
            process->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }
  const std::map<std::string, double>& cpu_times() const { return cpu_times_; }
  const std::map<std::string, double>& process_cpu_times() const { return process_cpu_times_; }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
  std::map<std::string, double> process_cpu_times_;
};

/// Runs the registered benchmarks and prints "ratio: <what>: X (target <= Y) ok|MISSED" (without
/// a target, "ratio: <what>: X") for every ratio whose two benchmarks ran, X of their real times;
/// when both ran on their own thread without a time set by hand, the line goes on with
/// "; processor time: Z", the same ratio of their processor times, which a loaded machine changes
/// far less. When both report kProcessCpuCounter, it goes on with "; processor time of all
/// threads: Z" instead: for a ratio of thread counts, 1 says the threads did no more work than one
/// thread did, whatever share of the machine they were given. Returns 0 even when a target is missed: the figure is the
/// result.
inline int RunAndPrintRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Ratio& r : ratios) {
    const auto num = reporter.times().find(r.numerator);
    const auto den = reporter.times().find(r.denominator);
    if (num == reporter.times().end() || den == reporter.times().end() || den->second <= 0) continue;
    const double value = (num->second / r.numerator_scale) / (den->second / r.denominator_scale);
    if (r.target > 0) {
      std::printf("ratio: %s: %.2f (target <= %.2f) %s", r.what, value, r.target, value <= r.target ? "ok" : "MISSED");
    } else {
      std::printf("ratio: %s: %.2f", r.what, value);
    }
    const auto num_all = reporter.process_cpu_times().find(r.numerator);
    const auto den_all = reporter.process_cpu_times().find(r.denominator);
    const auto num_cpu = reporter.cpu_times().find(r.numerator);
    const auto den_cpu = reporter.cpu_times().find(r.denominator);
    if (num_all != reporter.process_cpu_times().end() && den_all != reporter.process_cpu_times().end() &&
        den_all->second > 0) {
      // The benchmark's own thread mostly waits for the others: the work is all of theirs.
      std::printf("; processor time of all threads: %.2f",
                  (num_all->second / r.numerator_scale) / (den_all->second / r.denominator_scale));
    } else if (num_cpu != reporter.cpu_times().end() && den_cpu != reporter.cpu_times().end() && den_cpu->second > 0) {
      std::printf("; processor time: %.2f",
                  (num_cpu->second / r.numerator_scale) / (den_cpu->second / r.denominator_scale));
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace qxdk::bench
