// The timing record that `--time` appends after a successful run.
#include "compiler/time_record.h"

#include "common/report.h"

namespace qxdk {

TimeRecordRequest& GetTimeRecordRequest() {
  static TimeRecordRequest request;
  return request;
}

void WriteTimeRecord(const std::string&, int, char**, double) {
  QXDK_NOT_IMPLEMENTED("WriteTimeRecord");
}

}  // namespace qxdk
