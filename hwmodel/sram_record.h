// SRAM record files of an earlier simulation (".qxsram"), read back to check the SRAM image after
// an instruction, and the ".range"/".img" dump files of what an instruction wrote to device
// memory or registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hwmodel/simulator.h"
#include "hwmodel/sram_model.h"

namespace qxdk {

class BInst;

/// One recorded SRAM word: 22 bytes on file, little-endian, fields in this order.
struct SramRecord {
  uint8_t pe = 0;
  uint8_t unused = 0;
  uint16_t slice = 0;
  uint16_t row = 0;
  uint64_t word = 0;  ///< the 8 bytes of the word, in SRAM order
  uint16_t extra[4] = {0, 0, 0, 0};
};

/// Bytes of one record on file, and of the header before the first.
inline constexpr uint64_t kSramRecordBytes = 22;
inline constexpr uint64_t kSramRecordHeaderBytes = 24;

/// The base name of `inst`'s record and dump files: "<dir>/sram_record_fc_<call>_inst_<index>_<name>".
std::string SramRecordFileName(const Simulator& simulator, const BInst& inst);

/// The records of the ".qxsram" file at `path`: none when it is missing or empty. A file too
/// short for its header or for the count it declares fails as a truncated read (cereal::Exception)
/// before anything is allocated for the records.
std::vector<SramRecord> ReadSramRecordPath(const std::string& path);
/// ReadSramRecordPath of `inst`'s ".qxsram" file.
std::vector<SramRecord> ReadSramRecordFile(const Simulator& simulator, const BInst& inst);

/// Compares each record with the SRAM image's word; the first difference ends the run with the
/// mismatch error (status 2). The second form takes the current instruction's pending entries.
void VerifySramRecordData(const Simulator& simulator, const std::vector<SramRecord>& records);
void VerifySramRecordData(const Simulator& simulator, const std::vector<Simulator::SramRecordEntry>& entries);

/// The step after an SRAM access of a unit: reports the access's failures, checks the pending
/// list of its direction, keeps the result under `stream_name` in `results` and, when the run
/// compares SRAM records, checks the current instruction's record file (counting a file that has
/// records).
void CheckSramRecords(Simulator& simulator, const SramAccessResult& result, const std::string& stream_name,
                      bool is_read, std::map<std::string, SramAccessResult>& results);
/// The same, keeping `result` without a copy (a large transfer's result holds one entry per unit).
void CheckSramRecords(Simulator& simulator, SramAccessResult&& result, const std::string& stream_name, bool is_read,
                      std::map<std::string, SramAccessResult>& results);

/// With dumping on: `inst`'s ".range" (address, size) and ".img" (the `size` bytes of device
/// memory from `address`). Otherwise nothing.
void DumpDdrRange(const Simulator& simulator, uint32_t address, uint32_t size, const BInst& inst);
/// With dumping on: `inst`'s ".range" of a register (3-character name, 0, index, 0) and an empty
/// ".img". Otherwise nothing.
void DumpRegisterRange(const Simulator& simulator, const BInst& inst, const std::string& register_name,
                       uint32_t register_index);

/// Writes `count` bytes to `path` (truncating); a failure ends the run with status 2.
void WriteBinaryFile(const std::string& path, const void* bytes, size_t count);

/// Whether the dump files are written: the simulator was told to dump SRAM contents.
inline bool IsDumpEnabled(const Simulator& simulator) { return simulator.dump_start != 0; }

}  // namespace qxdk
