// The warp of the test SRAM model, as the second generation's H/W transpose uses it: every output
// element takes the input element that a displacement map points it to.
#pragma once

namespace qxdk {

class Inst;

namespace testing {

class SramModel;

/// Carries out a WARPING instruction whose input 1 is a displacement map: every element p of the
/// output's real extent takes the element of input 0 at p moved by (x, y), the two values input 1
/// holds at (p.n modulo its n, p.h, p.w) in channels 0 (x, along W) and 1 (y, along H). Input 0
/// and the output must have equal extents, and the moves must form a permutation of input 0's
/// elements that stays inside it; otherwise the running test fails and nothing is written.
void RunWarp(SramModel& model, const Inst& warp);

}  // namespace testing
}  // namespace qxdk
