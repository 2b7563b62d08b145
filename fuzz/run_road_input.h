// The input of the run-road fuzz target and its seeds: one compiled model as its record and its
// four streams, with the march of the file it goes into.
//
// Bytes: u32 march code, u32 record length, the record, u32 instruction, parameter and debug
// lengths, those three streams, and the rest as the dynamic region (all little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxdk::fuzz {

struct RunRoadInput {
  uint32_t march = 0;
  std::vector<uint8_t> record;
  std::vector<uint8_t> inst;
  std::vector<uint8_t> params;
  std::vector<uint8_t> debug;
  std::vector<uint8_t> dynamic;
};

/// False for bytes too short for the lengths they give, or streams beyond 16 MiB.
bool DecodeRunRoadInput(const uint8_t* data, size_t size, RunRoadInput* out);
std::vector<uint8_t> EncodeRunRoadInput(const RunRoadInput& input);

/// True when the instructions are as the compiler made them: the instruction and dynamic streams
/// are those the record's checksums were computed for, and the static calls of every accelerator
/// segment still cut its instructions into consecutive runs of whole words. (The simulators stop
/// on a changed instruction stream by design, with the internal errors and aborts their Parts
/// give.)
bool StreamsAsCompiled(const RunRoadInput& input);

/// The packed model file our writer lays out from `input`, the record's checksums first set to
/// those of the streams. The writer's refusals are user errors.
std::vector<uint8_t> LayOutRunRoadInput(RunRoadInput input);

/// Model `model` of a packed model file as an input (its record and regions as the record
/// finds them); false when the file does not hold them.
bool RunRoadInputOf(const std::vector<uint8_t>& file, uint32_t model, RunRoadInput* out);

}  // namespace qxdk::fuzz
