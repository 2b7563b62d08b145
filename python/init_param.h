// Parameter initialisation: the module's random generators (one minimal-standard engine whose
// state is 96 at load and never reseeded) and the fills of InitParam.
#pragma once

#include <cstdint>
#include <vector>

namespace qxir_helper {

/// One normal sample: two minimal-standard draws combined by the Box-Muller transform.
double NormalSample(double mean, double stddev);
/// The engine's state (tests read it to check that a run drew what it should).
std::int64_t InitParamRandomState();
/// Puts the module's random engines back as the module loads them: the minimal-standard engine at
/// 96 and the engine of the summand shifts at its first draw. A forked child inherits its parent's
/// engines, so a test that builds a model in a child calls this there first: the model then holds
/// what it would in a fresh process, whichever tests drew in the parent before.
void RestartRandomEngines();

/// n values in [max(lo, -2^(b-1)), min(hi, 2^(b-1)-1)]: zeros in zero mode (not clamped), one
/// sample for all with `same`, else one sample each.
std::vector<std::int32_t> RandomInt32List(std::size_t n, std::int64_t lo, std::int64_t hi, bool zero, bool same,
                                          double mean, double stddev, int bits);
std::vector<std::int8_t> RandomInt8List(std::size_t n, std::int64_t lo, std::int64_t hi, bool zero, bool same,
                                        double mean, double stddev);
/// One value per element of `shape` (1 for an empty shape), mean 0.
std::vector<std::int8_t> RandomInt8Fill(const std::vector<std::uint32_t>& shape, bool zero, double stddev);
std::vector<std::int16_t> RandomInt16Fill(const std::vector<std::uint32_t>& shape, std::int64_t lo, std::int64_t hi,
                                          bool zero, int bits, double stddev);

}  // namespace qxir_helper
