// LoadStoreInst, the abstract base of the transfers between DDR and SRAM (LoadInst, StoreInst).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "inst/inst.h"

namespace qxdk {

class LoadStoreInst : public Inst {
 public:
  /// A store reads `tensor` (its only input); a load writes it (its only output). The output
  /// kind of a load's tensor is left alone: the tensor is moved to the outputs after the base
  /// is built.
  LoadStoreInst(bool is_load, std::string name, std::shared_ptr<Tensor> tensor);

  /// A transfer walks no direction specially: all four flags are 0.
  std::array<int32_t, 4> GetDirectionFlags() const override;

  // ---- The SRAM side of the transfer ----
  /// A load's only output, a store's only input.
  Tensor* GetSramTensor() const;
  /// The block-aligned SRAM region of the SRAM-side tensor, in root coordinates.
  Roi GetSramRoi(const MarchConfig& march) const;
  /// The SRAM region of the transfer's tensor: GetSramRoi in the tensor's own coordinates; all
  /// zero for a tensor outside SRAM.
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const override;

  uint8_t fake_compression = 0;
  bool compressed_access = false;     ///< moves one separately compressed piece
  uint32_t compressed_byte_size = 0;  ///< compressed bytes of a constant piece
  uint8_t is_group_io = 0;
  std::array<uint8_t, 4> direction_flags{0, 0, 0, 0};  ///< N, H, W, C
  int32_t range_begin = 0;
  uint32_t range_end = 2147483647;  ///< 2147483647: not set
  /// Where the transfer's piece starts in its DDR tensor, from the tensor's offset; 2147483647
  /// until the DDR allocation sets it.
  int32_t first_ddr_offset_in_root = 2147483647;
  /// The DDR tensor lives in the ram region.
  bool in_ram_region = false;

  // ---- Equality and hash shared by loads and stores ----
  /// The hash of the tensors, the kind and the transfer fields; LoadInst and StoreInst add to it.
  uint64_t Hash() const override;

 protected:
  LoadStoreInst(const LoadStoreInst&) = default;
  /// The transfer fields that equality compares (range_end is left out).
  bool IsSameTransfer(const LoadStoreInst& other) const;
};

}  // namespace qxdk
