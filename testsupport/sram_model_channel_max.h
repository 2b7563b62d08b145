// What the test SRAM model carries out beyond its own instructions for the channel-max lowerings:
// value-only channel maxima, layout reorders, and fetches between views that stand at their own
// origins. Each goes through the model's element reads and writes, so it addresses every tensor
// as the model does; a rule it breaks fails the running test (ADD_FAILURE) and changes nothing.
#pragma once

#include <memory>
#include <vector>

namespace qxdk {

class Inst;

namespace testing {

class SramModel;

/// CHANNEL_MAX, return choice VALUE_ONLY, one input and one output: every position o of the
/// written region (root coordinates; the whole output when none is set) gets the largest of the
/// channel_per_group input elements (o.n, o.h, o.w, o.c x channel_per_group + j), also in root
/// coordinates. The positions must lie inside each tensor's real extent.
void RunValueOnlyChannelMax(SramModel& model, const Inst& inst);

/// REORDER: every position of the written region (root coordinates) gets the input's element at
/// the same root coordinates, each tensor read and written in its own layout.
void RunLayoutReorder(SramModel& model, const Inst& inst);

/// FETCH_ROI between two views of one root, each addressed from its SRAM position as the place of
/// its own origin: the element at root coordinate x of a view at offset o lies where a root of
/// the view's layout, extents and placement keeps its element x - o. SramModel::Run counts the
/// blocks of a view whose offset is not whole blocks from the phase of that offset instead; the
/// two agree for views at whole-block offsets.
void RunFetchAtOwnOrigins(SramModel& model, const Inst& inst);

/// Runs `insts` in order: CHANNEL_MAX and REORDER here, FETCH_ROI through RunFetchAtOwnOrigins
/// when `fetch_at_own_origins`, every other Inst through SramModel::Run.
void RunWithChannelMaxAndReorder(SramModel& model, const std::vector<std::shared_ptr<Inst>>& insts,
                                 bool fetch_at_own_origins = false);

}  // namespace testing
}  // namespace qxdk
