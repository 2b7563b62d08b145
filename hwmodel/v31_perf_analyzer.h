// V31PerfAnalyzer, the performance analyzer of the second-generation chips ("V31", "V3E", "V3S").
#pragma once

#include <memory>
#include <string>

#include "hwmodel/perf_analyzer.h"

namespace qxdk {

/// Times the instruction lists of one second-generation march on the hardware model.
class V31PerfAnalyzer : public PerfAnalyzer {
 public:
  explicit V31PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);
  ~V31PerfAnalyzer() override;

  void Run(const BInstList& binsts, const std::string& dump_name, bool flag) override;
};

}  // namespace qxdk
