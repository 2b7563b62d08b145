// The exported optical-flow functions: creation with the instruction buffer, input, the run,
// the function-call encoder, the status word and release.
#include <cstring>
#include <iomanip>
#include <iostream>

#include "runtime/base/status.h"
#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {
namespace {

// The handle is the unit's address itself, with no table behind it, so it has to come from the
// init function and must not be used after release.
OpticalFlowUnit* Unit(qxsim_handle_t handle) { return reinterpret_cast<OpticalFlowUnit*>(handle); }

// The accepted set mirrors the cases of Execute. An opcode added there has to be added here too,
// or the scan in LoadProgram stops at it.
bool ValidOpcode(uint32_t opcode) {
  return (opcode >= 1 && opcode <= 6) || opcode == 8 || (opcode >= 15 && opcode <= 22);
}

// Copying bytes places no alignment demand on the address. The first four bytes in memory land in
// w[0], the least significant word on a little-endian host.
Word128 ReadInstruction(uint64_t address) {
  Word128 word;
  std::memcpy(word.w.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 16);
  return word;
}

void LoadProgram(OpticalFlowUnit& u, const OpticalFlowInitConfig& config) {
  // Shared by all units, so the notice about the embedded program appears once per process.
  static bool embedded_line_written = false;
  if (config.inst_base_addr == 0) {
    if (!embedded_line_written) {
      embedded_line_written = true;
      std::cout << "[QXSim][Info] "
                << "optical flow module instruction base register is not set. use internal instruction embedded in "
                   "simulator."
                << std::endl;
    }
    const auto& program = EmbeddedProgram();
    std::copy(program.begin(), program.end(), u.inst_buf.begin());
    u.inst_count = 32;
    return;
  }
  std::cout << "[QXSim][Info] update instruction buffer by user specified memory..." << std::endl;
  std::cout << "[QXSim][Info] instruction address: " << reinterpret_cast<const void*>(config.inst_base_addr)
            << std::endl;
  std::cout << "[QXSim][Info] instruction number: " << config.inst_count << std::endl;
  uint32_t count = config.inst_count;
  // A count of zero means the length is found by scanning. The end instruction is included, an
  // illegal one is not: opcode 1 at index 31 gives 32, an illegal word at index 5 gives 5.
  if (count == 0) {
    for (;; ++count) {
      const uint64_t address = config.inst_base_addr + 16ull * count;
      const Word128 word = ReadInstruction(address);
      const uint32_t opcode = ReadField(word, 123, 5);
      if (!ValidOpcode(opcode)) {
        std::cerr << "[QXSim][ERROR] illegal instruction memory. addr = " << reinterpret_cast<const void*>(address)
                  << ", binary: " << std::hex << word.w[0] << " " << word.w[1] << " " << word.w[2] << " " << word.w[3]
                  << std::dec << std::endl;
        break;
      }
      if (opcode == 1) {
        ++count;
        break;
      }
    }
    std::cout << "[QXSim][Info] instruction number updated: " << count << std::endl;
  }
  // The clamp keeps the copy below inside inst_buf. inst_count takes the clamped number, which
  // opcode 2 can compare with as condition 6.
  if (count > kInstructions) {
    std::cerr << "[QXSim][ERROR] instruction number " << count << " exceeds 128, later instructions are dropped."
              << std::endl;
    count = kInstructions;
  }
  u.inst_count = count;
  for (uint32_t i = 0; i < count; ++i) u.inst_buf[i] = ReadInstruction(config.inst_base_addr + 16ull * i);
}

}  // namespace
}  // namespace qxsim_of

using qxsim_of::OpticalFlowUnit;
using qxsim_of::Word128;

extern "C" {

// Creates the unit and hands its ownership to the caller through the handle; the release function
// deletes it. Geometry and program are fixed here, while layer addresses and the call count come
// with the input.
int64_t qxsimOpticalFlowInitVorlek(qxsim_handle_t* handle_out, const OpticalFlowInitConfig* config) {
  auto* unit = new OpticalFlowUnit();
  for (uint32_t l = 0; l < 5; ++l) {
    // Only a warning: the stride is stored and creation succeeds.
    if (config->layer_stride[l] % 16 != 0) {
      std::cerr << "[QXSim ERROR] optical flow module requires 16-aligned input stride, but layer " << l
                << " stride is " << config->layer_stride[l]
                << ", unaligned stride may cause read overflow and segfault." << std::endl;
    }
    // The sizes are kept to 16 bits, so 65536 becomes 0, which Check16 reports if a call visits
    // that level.
    unit->layer_width[l] = config->layer_width[l] & 0xffff;
    unit->layer_height[l] = config->layer_height[l] & 0xffff;
    unit->layer_stride[l] = config->layer_stride[l] & 0xffff;
    unit->marker_word[l] = static_cast<uint32_t>(config->marker_word[l]);
  }
  unit->inst_base_addr = config->inst_base_addr;
  qxsim_of::LoadProgram(*unit, *config);
  *handle_out = reinterpret_cast<qxsim_handle_t>(unit);
  return qxrtSuccess;
}

// Has to come before the run, since RunEngine reads fc_count at its start and accepts 1 to 511.
// The layer addresses are stored as they are; the images are not copied, so they must stay valid
// during the run.
int64_t qxsimOpticalFlowSetInputVorlek(qxsim_handle_t handle, const OpticalFlowInput* input) {
  OpticalFlowUnit* unit = qxsim_of::Unit(handle);
  for (int l = 0; l < 5; ++l) {
    unit->src_layer_addr[l] = input->src_layer_addr[l];
    unit->dst_layer_addr[l] = input->dst_layer_addr[l];
  }
  unit->fc_count = input->fc_count;
  return qxrtSuccess;
}

int64_t qxsimOpticalFlowProcessVorlek(qxsim_handle_t handle, uint64_t fc_first_addr, uint64_t out_pts_addr_list,
                                      uint64_t aux_err_addr_list, uint64_t final_err_addr_list) {
  OpticalFlowUnit* unit = qxsim_of::Unit(handle);
  // A finished unit keeps its addresses, and RunEngine then just returns the earlier result.
  if (!unit->done) {
    // fc_load_addr is where the first opcode 16 fetches; fc_first_addr is kept so that check code
    // 20 can return to it after the last call.
    unit->fc_first_addr = unit->fc_cur_addr = unit->fc_load_addr = fc_first_addr;
    unit->out_pts_addr_list = out_pts_addr_list;
    unit->aux_err_addr_list = aux_err_addr_list;
    unit->final_err_addr_list = final_err_addr_list;
  }
  return qxsim_of::RunEngine(*unit);
}

// Encodes one function call as four 128-bit words, so words_out needs room for 64 bytes. The point
// data that opcode 17 loads begins right behind them.
int64_t qxsimOpticalFlowGenFunccallVorlek(void* words_out, const OpticalFlowFunccallConfig* c) {
  Word128 w[4];
  // Position is the field's lowest bit within its 128-bit word. A tile_width of 32 at position 116
  // of word 0 lands in w[3] from bit 20, giving 0x02000000.
  struct Field {
    int word;
    uint32_t position, width;
    int64_t value;
  };
  const Field fields[] = {
      {0, 116, 12, c->tile_width},  {0, 104, 12, c->tile_height}, {0, 91, 11, c->grid_x0},
      {0, 78, 11, c->grid_y0},      {0, 65, 11, c->grid_span_x},  {0, 52, 11, c->grid_span_y},
      {0, 39, 11, c->roi_x0},       {0, 26, 11, c->roi_y0},       {0, 13, 11, c->roi_width},
      {0, 0, 11, c->roi_height},    {1, 123, 5, c->level_mask},   {1, 91, 8, c->calc_param_a},
      {1, 59, 16, c->calc_param_b}, {1, 56, 3, c->aux_window},    {1, 51, 5, c->aux_level_mask},
      {1, 50, 1, c->err_output},    {1, 45, 5, c->window},        {1, 42, 3, c->start_level},
      {1, 39, 3, c->end_level},     {1, 23, 13, c->point_count},  {1, 15, 5, c->search_range},
      {1, 11, 4, c->iterations},    {1, 10, 1, c->grid_points},   {1, 9, 1, c->has_estimates},
      {1, 8, 1, c->point_output},   {2, 64, 24, c->calc_param_c}, {3, 108, 11, c->grid_step_x},
      {3, 88, 11, c->grid_step_y},  {3, 68, 11, c->est_step_x},   {3, 48, 11, c->est_step_y},
      {3, 28, 11, c->est_x0},       {3, 8, 11, c->est_y0},
  };
  for (const Field& f : fields) qxsim_of::WriteField(w[f.word], f.position, f.width, static_cast<uint64_t>(f.value));
  for (int i = 0; i < 4; ++i) std::memcpy(static_cast<uint8_t*>(words_out) + 16 * i, w[i].w.data(), 16);
  return qxrtSuccess;
}

int64_t qxsimOpticalFlowReadAPB(qxsim_handle_t handle) {
  const OpticalFlowUnit* unit = qxsim_of::Unit(handle);
  // Function-call errors fill the upper half, configuration errors the lower. Call bit 3 with
  // configuration bit 13 reads 0x00082000. The cast to unsigned before the shift keeps bit 15 from
  // reaching a sign bit.
  return static_cast<int64_t>(static_cast<uint32_t>(unit->fc_error_word) << 16 | unit->cfg_error_word);
}

int64_t qxsimOpticalFlowReleaseVorlek(qxsim_handle_t handle) {
  // Deleting a null pointer does nothing, but a live handle may be released only once.
  delete qxsim_of::Unit(handle);
  return qxrtSuccess;
}

}  // extern "C"
