// The emulated driver's cores: the core functions the device driver library exports (submission,
// free interrupt numbers, waits, drain), their qx_ aliases, the per-core step that turns records
// into device descriptors and starts the core's worker, and the process-wide state they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hwmodel/execute_debug_info.h"
#include "runtime/run/xtensa_executor.h"

extern "C" {

/// Submits `count` 1080-byte records to the cores of `core_mask` (its two low bits, or
/// 0xFFFFFFFF for any core) and returns once every addressed core has run its records: 0, -1
/// for an invalid mask, a count below 1 or a shut-down driver, -2 while the last record's
/// interrupt number is in flight, else the OR of the per-core results.
int32_t cnn_core_set_fc(const void* records, int32_t count, uint32_t core_mask, uint64_t ignored);
int32_t cnn_core_set_fc_group(const void* records, int32_t count, uint32_t core_mask, uint32_t group);
int32_t qx_tnx_core_set_fc_group(const void* records, int32_t count, uint32_t core_mask, uint32_t group);
int32_t qx_tnx_core_set_fc_prio(const void* records, int32_t count, uint32_t core_mask);
/// The smallest interrupt number 1 to 4095 not reserved, now reserved; -1 when none is free.
int32_t cnn_core_fc_avl_id(uint32_t ignored);
int32_t qx_tnx_core_fc_avl_id(uint32_t ignored);
/// Collects `interrupt` from the completion queue of `core_mask`: the number, or -1 (time-out 0,
/// interrupt 0, invalid mask, shut down, or a submission that failed). Waits until it is posted.
int32_t cnn_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout);
int32_t qx_tnx_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout);
/// Collects the first interrupt number of the queue of `core_mask`, waiting for one: -1 for block
/// 0, an invalid mask, shut down, or a submission that failed.
int32_t cnn_core_wait_fc_done(uint32_t core_mask, int32_t block);
/// Waits for every interrupt number in flight, releases busy cores and resets the debug records.
void cnn_wait_for_all_interrupts(void);
/// "core[<core>] open!" on standard output; 0.
int32_t cnn_core_open(uint32_t core);
/// 2.
int32_t cnn_core_num(uint32_t ignored);
int32_t qx_tnx_core_num(uint32_t ignored);

/// One core's part of a submission: checks all records, writes this core's device descriptors
/// into simulated memory and starts the core's worker. 0, -1 (shut down or no memory), or 51 for
/// a second-generation register of type 258.
int32_t cnn_core_set_fc_inner(const void* records, int32_t count, uint32_t core);

}  // extern "C"

namespace qxdk {

/// The descriptor bytes of one first-generation record (march "Q7 " or "Q7A") for `core`, with
/// `phys` converting host addresses (tnx_mem_phyaddr). An odd region top or left writes its
/// message and aborts.
void EncodeQ7DeviceFunccall(const uint8_t* record, uint32_t core, uint64_t (*phys)(uint64_t), uint8_t* out);
/// The same for a second-generation record; false (after the runtime's report of status 51) for
/// a register of type 258.
bool EncodeV31DeviceFunccall(const uint8_t* record, uint32_t core, uint64_t (*phys)(uint64_t), uint8_t* out);

/// The process-wide state of the emulated cores, made on first use.
/// The user error that ended one core's simulation: the text and status to raise it again with.
struct StoppedSimulation {
  std::string text;
  int status = 0;
};

struct SimulationControl {
  SimulationControl() = default;
  /// Sets `shut_down` and wakes every waiter; the workers were joined by their submissions.
  ~SimulationControl();
  SimulationControl(const SimulationControl&) = delete;
  SimulationControl& operator=(const SimulationControl&) = delete;

  std::mutex march_lock;
  uint32_t march = 0x3F3F3F;  ///< the latest submission's march; "???" before the first
  /// Held by the drain for its whole run and by a caller installing debug records.
  std::mutex reset_lock;
  const qxrt_tnx_execute_debug_info_t* debug_template = nullptr;
  std::mutex stats_lock;
  /// The statistics block summed over the drains (word 14 holds a double's bits).
  uint64_t totals[kStatisticCount] = {};
  /// One record per core when installed; empty otherwise.
  std::vector<qxrt_tnx_execute_debug_info_t> debug_records;
  std::vector<std::vector<uint32_t>> debug_addresses_a;
  std::vector<std::vector<uint32_t>> debug_addresses_b;
  std::vector<std::vector<uint8_t>> call_attributes;
  std::condition_variable core_free[2];
  std::mutex core_lock[2];
  std::atomic<uint8_t> shut_down{0};
  /// The host address of the descriptor block running on each core; 0 when the core is free.
  uint64_t core_busy[2] = {0, 0};
  /// The workers of each interrupt number, in start order.
  std::multimap<int32_t, std::thread> workers;
  std::mutex workers_lock;
  std::atomic<uint8_t> snapshot_warned{0};
  /// The user errors of the submissions' workers, by interrupt number, until the submission
  /// raises them (the first worker's of a submission is kept).
  std::map<uint32_t, StoppedSimulation> stopped;
  std::mutex stopped_lock;
};

SimulationControl& ProcessSimulationControl();

/// Installs one copy of `record` per core as the cores' debug records (and empty per-call tables),
/// as the simulator program does before a run; the drain removes them.
void InstallDriverDebugRecords(const qxrt_tnx_execute_debug_info_t* record);

}  // namespace qxdk
