// Symbol files written by the MXNet front-end tests.
#include "testsupport/mxnet_symbol_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "testsupport/scoped_temp_dir.h"

namespace qxdk::testing {

using nlohmann::json;

// Builds the JSON of an MXNet symbol, in which nodes refer to each other by their position in the
// node array: single nodes come first, MxnetSymbol joins them with the output heads, and the
// resulting text goes to a new file.
json MxnetVariable(const std::string& name, const json& attr) {
  return {{"op", "null"}, {"name", name}, {"attr", attr}, {"inputs", json::array()}};
}

json MxnetLayer(const std::string& op, const std::string& name, const std::vector<uint32_t>& inputs, const json& attr) {
  json entries = json::array();
  for (uint32_t node : inputs) entries.push_back({node, 0, 0});
  return {{"op", op}, {"name", name}, {"attr", attr}, {"inputs", entries}};
}

json MxnetSymbol(const json& nodes, const std::vector<std::pair<uint32_t, uint32_t>>& heads) {
  json args = json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Collects the positions of the variables: for a variable, a layer and another variable,
    // arg_nodes is [0, 2].
    if (nodes[i].at("op") == "null") args.push_back(i);
  }
  json head_list = json::array();
  for (const auto& [node, index] : heads) head_list.push_back({node, index, 0});
  return {{"nodes", nodes}, {"arg_nodes", args}, {"heads", head_list}};
}

std::string WriteMxnetSymbolFile(const std::string& text) {
  static std::atomic<int> counter{0};
  const std::string path = ProcessTempFile("mxnet_symbol_" + std::to_string(counter++) + ".json");
  std::ofstream(path) << text;
  return path;
}

}  // namespace qxdk::testing
