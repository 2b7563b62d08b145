// A node array for one converter under test: variable nodes first, some of them standing for
// layer outputs (they get a tensor in the table), then the layer node itself; and the table
// runner of the converters' failure rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frontend/mxnet/mxnet_attributes.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "testsupport/mxnet_symbol_files.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {

struct MxnetConverterFixture {
  nlohmann::json nodes = nlohmann::json::array();
  MxnetTensorTable table;
  uint32_t layer = 0;
};

/// `vars` become variable nodes 0..n-1; those listed in `produced` get an int8 feature tensor named
/// "<var>_t" (as if a layer made it); node n is `op` named `name` reading `inputs`.
inline MxnetConverterFixture MakeMxnetFixture(const std::vector<std::string>& vars,
                                              const std::vector<uint32_t>& produced, const std::string& op,
                                              const std::string& name, const std::vector<uint32_t>& inputs,
                                              const nlohmann::json& attr) {
  MxnetConverterFixture f;
  for (const std::string& v : vars) f.nodes.push_back(MxnetVariable(v));
  f.layer = static_cast<uint32_t>(vars.size());
  f.nodes.push_back(MxnetLayer(op, name, inputs, attr));
  f.table.resize(f.nodes.size());
  for (uint32_t p : produced) SetMxnetNodeTensors(f.table, p, {Tensor::CreateDefaultFeature(vars.at(p) + "_t")});
  return f;
}

/// One failure row: the converter on a fixture ends with `status` and exactly `text`.
struct MxnetFailureCase {
  const char* name;
  std::function<MxnetConverterFixture()> fixture;
  int status;
  std::string text;  ///< the whole line, prefixes included
};

/// Runs `convert` on every row in a child process and checks the line and the status.
inline void ExpectMxnetFailures(
    const std::vector<MxnetFailureCase>& cases,
    const std::function<void(const nlohmann::json&, uint32_t, MxnetTensorTable&)>& convert) {
  for (const MxnetFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    MxnetConverterFixture f = c.fixture();
    EXPECT_EXIT(convert(f.nodes, f.layer, f.table), ::testing::ExitedWithCode(c.status),
                "^" + testsupport::RegexEscape(c.text) + "\n");
    if (c.status != 1) continue;
    // A refusal through a support rule must be told to be that rule's from its words alone, as the
    // support page tells the refusals in a compile's output apart.
    MxnetConverterFixture again = c.fixture();
    ClearLastRefusalRule();
    {
      ScopedUserErrorsAsExceptions as_exceptions;
      try {
        convert(again.nodes, again.layer, again.table);
      } catch (const UserError&) {
      }
    }
    if (const std::optional<SupportRuleId> id = LastRefusalRule()) {
      const SupportRule* told = RuleOfRefusal(c.text);
      EXPECT_EQ(told == nullptr ? "none" : std::string(told->name), GetSupportRule(*id).name);
    }
    ClearLastRefusalRule();
  }
}

inline const std::string kMxnetCorrupted = "incompatible MXNet or corrupted json/param: ";
inline const std::string kMxnetUnsupported = "unsupported model: ";

}  // namespace qxdk::testing
