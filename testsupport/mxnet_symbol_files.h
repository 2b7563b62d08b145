// MXNet symbol files written by tests: node builders and a file in the test's
// temporary directory.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qxdk::testing {

/// A variable node ("op" "null").
nlohmann::json MxnetVariable(const std::string& name, const nlohmann::json& attr = nlohmann::json::object());

/// A layer node reading output 0 of each of `inputs`.
nlohmann::json MxnetLayer(const std::string& op, const std::string& name, const std::vector<uint32_t>& inputs,
                          const nlohmann::json& attr = nlohmann::json::object());

/// The whole document: the variable nodes are found by their "op"; `heads` are [node, index, 0].
nlohmann::json MxnetSymbol(const nlohmann::json& nodes, const std::vector<std::pair<uint32_t, uint32_t>>& heads);

/// Writes `text` to a new file of the test's temporary directory and returns its path.
std::string WriteMxnetSymbolFile(const std::string& text);
inline std::string WriteMxnetSymbolFile(const nlohmann::json& symbol) { return WriteMxnetSymbolFile(symbol.dump()); }

}  // namespace qxdk::testing
