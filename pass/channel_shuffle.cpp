// The lowering of channel shuffles; its owner, the view and transpose passes, has not built it.
#include "pass/channel_shuffle.h"

#include "common/report.h"

namespace qxdk::pass {

void LowerChannelShuffles(PassManager&) { QXDK_NOT_IMPLEMENTED("LowerChannelShuffles"); }

}  // namespace qxdk::pass
