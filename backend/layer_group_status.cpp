// The texts of a trial: status names and the one-line text of a set of choices.
#include "backend/layer_group.h"
#include "common/report.h"

namespace qxdk {

const std::string& StatusName(LayerGroup::status_t) { QXDK_NOT_IMPLEMENTED("StatusName"); }
std::string FormatChoices(const layer_group_choices_t&, uint64_t) { QXDK_NOT_IMPLEMENTED("FormatChoices"); }

}  // namespace qxdk
