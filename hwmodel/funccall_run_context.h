// The run context of one batch of function calls: what the function-call runner hands to every
// Simulator::RunFunccall of the batch, one call's fields updated before each.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

namespace isa {
class Funccall;
}  // namespace isa

struct FunccallRunContext {
  const uint8_t* descriptors = nullptr;  ///< host address of the first 64-byte descriptor
  uint32_t count = 0;
  /// The debug record's per-call address tables (device offsets by call index), or null.
  const uint32_t* first_call_addresses = nullptr;
  const uint32_t* second_call_addresses = nullptr;
  std::string output_dir;
  const char* reference_file = nullptr;
  uint32_t snapshot_start_call = 0;
  uint32_t snapshot_start_inst = 0;
  uint8_t compare_sram = 0;
  const isa::Funccall* funccall = nullptr;
  uint32_t funccall_index = 0;
  /// Memory base plus the call's table entries; 0 without a table or for an entry of 0.
  uint64_t first_address = 0;
  uint64_t second_address = 0;
  /// -1: none.
  int32_t snapshot_start_inst_for_call = 0;
  int32_t sram_dump_inst = -1;
  int32_t snapshot_export_call = -1;
  int32_t snapshot_export_inst = -1;
  const void* reference_model = nullptr;
  uint8_t first_call_byte = 0;
  uint8_t export_every_call = 0;
  uint64_t context_value3 = 0;
  int32_t context_value4 = 0;
  std::string sram_image_file;
  uint8_t context_flag1 = 0;
  uint8_t second_call_byte = 0;
  uint8_t has_context_pointer = 0;
  uint32_t context_value5 = 0;
  uint32_t stage_index = 0;
  std::string context_text;
  uint8_t context_flag2 = 0;
};

}  // namespace qxdk
