// Numbering the model inputs after a list of input names.
#pragma once

#include <string>
#include <vector>

namespace qxdk {

class Tensor;

/// Gives the input named by names[i] the input index i; `label` says where the names came from
/// ("user", "qxir"). There must be one name per input, each naming an input once. Returns the
/// number of names; every failure ends the process.
size_t SetModelInputOrder(const std::vector<std::string>& names, const std::vector<Tensor*>& inputs,
                          const std::string& label);

}  // namespace qxdk
