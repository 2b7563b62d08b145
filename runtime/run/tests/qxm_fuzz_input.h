// One input of the packed-model fuzz targets and of their regression cases: the bytes are loaded
// (from memory or from a file), verified, asked every query on every handle that can be formed
// from them, run as run instances whose device segments get their records, and offloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxdk::testing_qxm {

/// Runs one input. With `file_path` the bytes are written there and loaded by name, else loaded
/// from memory. Returns an empty text when the input ended with a status and left no slot and no
/// tracked device memory behind, else what was left.
std::string RunPackedModelInput(const uint8_t* data, size_t size, const char* file_path);

}  // namespace qxdk::testing_qxm
