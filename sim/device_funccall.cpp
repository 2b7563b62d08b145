// The register words of the second generation's device descriptor.
#include "sim/device_funccall.h"

#include "common/report.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

// `phys` is called only for the two address types, and `heap_base` is read only for kHeapRelative.
// On kNotImplemented the word is left as it was, so the caller must look at the status before
// using it.
RegisterWordStatus EncodeV31RegisterWord(int32_t type, uint64_t value, uint64_t heap_base, uint64_t (*phys)(uint64_t),
                                         uint32_t* word) {
  switch (static_cast<V31RegisterType>(type)) {
    case V31RegisterType::kUnused:
      *word = 0;
      return RegisterWordStatus::kDone;
    case V31RegisterType::kAddress:
      *word = static_cast<uint32_t>(phys(value));
      return RegisterWordStatus::kDone;
    // The sum is taken in 32 bits and wraps: a value of 0x100000010 adds just 0x10 to the physical
    // heap base.
    case V31RegisterType::kHeapRelative:
      *word = static_cast<uint32_t>(phys(heap_base)) + static_cast<uint32_t>(value);
      return RegisterWordStatus::kDone;
    case V31RegisterType::kNotImplemented:
      QXRT_REPORT_ERROR_TRACE(qxrtErrorFunctionNotImplemented);
      return RegisterWordStatus::kNotImplemented;
    case V31RegisterType::kPlainValue:
      *word = static_cast<uint32_t>(value);
      return RegisterWordStatus::kDone;
  }
  ReportErrorAndExit("Invalid register type ", type);
}

}  // namespace qxdk
