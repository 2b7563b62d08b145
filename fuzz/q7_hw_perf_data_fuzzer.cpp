// Fuzz target: arbitrary bytes as the hardware performance counts file of a fixed first-generation
// instruction list, read by Q7Q7APerfAnalyzer::ReadHwPerfData. A read must keep, for each counter
// type, as many values as the list expects, none with a type bit set; a refused file must be one
// of the reader's user errors with status 2.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "hwmodel/q7_perf_analyzer.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Eight instructions, seven of them with counters (post-processes of a last block count twice).
qxdk::BInstList MakeInstructions() {
  auto last_block = std::make_shared<qxdk::isa::Q7ASetPostProcessBlock>();
  last_block->SetBlockLastFlag(1);
  return {std::make_shared<qxdk::isa::Q7ALoad>(),        std::make_shared<qxdk::isa::Q7AConv>(),
          std::make_shared<qxdk::isa::Q7ASetFeature>(),  last_block,
          std::make_shared<qxdk::isa::Q7APostProcess>(), std::make_shared<qxdk::isa::Q7AStore>(),
          std::make_shared<qxdk::isa::Q7ACheck>(),       std::make_shared<qxdk::isa::Q7APooling>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  static const qxdk::BInstList insts = MakeInstructions();
  static qxdk::Q7Q7APerfAnalyzer analyzer(qxdk::MakeMarchConfig(qxdk::kMarchQ7A));
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    if (analyzer.ReadHwPerfData(insts, bytes) != 0) std::abort();
    if (!bytes.empty()) {
      // Types 0 (conv), 1 (load), 4 (store), 5 (pooling), 9 and 10 (post-process), 11 (check).
      const std::vector<uint32_t> types = {0, 1, 4, 5, 9, 10, 11};
      if (analyzer.hw_values.size() != types.size()) std::abort();
      for (uint32_t type : types) {
        const auto found = analyzer.hw_values.find(type);
        if (found == analyzer.hw_values.end() || found->second.size() != 1) std::abort();
        if (found->second[0] != 0xFFFFFFFEu && found->second[0] > 0xFFFFFFFu) std::abort();
        if (analyzer.hw_read_positions.at(type) != 0) std::abort();
      }
    } else if (!analyzer.hw_values.empty()) {
      std::abort();
    }
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
    const char* const kTexts[] = {"ERROR: hardware performance data size should bee a multiple of ",
                                  "ERROR: hardware performance data has ", "ERROR: expect ",
                                  "ERROR: hardware performance data is corrupted: bad counter type ",
                                  "ERROR: hardware performance counter type "};
    bool known = false;
    for (const char* text : kTexts) known = known || StartsWith(error.text(), text);
    if (!known) std::abort();
  }
  return 0;
}
