// TQFBase: the per-instruction record that the hardware model drives. The base implements no
// operation, so an implementation that misses an override is found at its first call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qxdk {

class BInst;

/// The resources an instruction occupies, by name, each with its text ("accessing_ram" -> "1").
using TQFResourceMap = std::map<std::string, std::string>;

/// Base of `TQFForSim` (functional simulation) and `TQFForPerf` (performance estimation). A plain
/// TQFBase is also the record of a performance estimate, whose `cost` is the cycle count.
class TQFBase {
 public:
  virtual ~TQFBase() = default;

  virtual uint64_t GetFirstOffset();
  virtual uint64_t GetSecondOffset();
  virtual uint64_t GetInitialAddress();
  virtual uint64_t GetFirstAddress();
  virtual uint64_t GetSecondAddress();
  virtual int32_t GetMark();
  virtual TQFResourceMap GetResourceMap();
  virtual const BInst* GetInstInfo();
  virtual int32_t GetSimValue();
  virtual uint64_t GetSecondTotal();
  virtual uint64_t GetFirstTotal();
  virtual bool IsKindOne();
  virtual bool GetFlag0();
  virtual bool GetFlag1();
  virtual bool GetFlag2();
  virtual bool GetFlag3();
  virtual bool GetFlag4();
  virtual void SetFlag4();
  virtual void SetSimValue(int32_t value);
  virtual void SetMark(int32_t mark);
  virtual void SetFirstOffset(uint64_t offset);
  virtual void SetSecondOffset(uint64_t offset);
  virtual void SetInitialAddress(uint64_t address);
  /// Takes the nodes of `map`, which is left empty.
  virtual void SetResourceMap(TQFResourceMap&& map);
  virtual void SetOffsetsAndBase(uint64_t first_offset, uint64_t second_offset, uint64_t first_value);
  virtual void AddAccess(uint64_t a, uint64_t b, bool c, bool d, bool e);
  virtual void SetBases(uint64_t first_value, uint64_t second_value);

  // The implementations fill these in their own constructors.
  uint64_t cost = 0;             ///< first value: the base the first address starts from
  uint64_t first_quantity = 0;   ///< second value
  uint64_t second_quantity = 0;  ///< third value
  std::string name;
  double time_value = 0;
  int64_t record_id = -1;
  uint64_t first_word = 0;
  uint64_t second_word = 0;
  uint64_t second_cost = 0;  ///< second base; 0: the second address starts from `cost`
};

}  // namespace qxdk
