// The data of a run instance's features and outputs for the caller: the six data works, the
// output CRCs with their verification, and the binary dumps of outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/layout/feature_data_convert.h"

extern "C" {

/// The data of `feature` of run instance `ri_id` in the form of `data_work` (qxrt_data_work_t):
/// work 0 a buffer of the CPU-memory hooks (freed through the cached free hook), works 1 to 4 a
/// host buffer (freed through the host-memory hooks), work 5 the device address written into
/// `*data`. Statuses: 8 a null `data` or a free slot; 15 an input source without a reader; 32 an
/// input not among the model's; 35 an input of a batched run; 39 a work the feature cannot give;
/// 41 an encoded feature without pairs or with more than its size; 45 a failed copy; 47 no CPU
/// memory; 51 a resizer input on a first-generation march; 57 no resizer segment; the statuses of
/// the conversion.
int32_t qxrtRiGetFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work);
/// qxrtRiGetFeatureData with the mapping flag of the device-memory view.
int32_t qxrtInternalRiCopyFeatureData(void** data, int32_t ri_id, uint64_t feature, int32_t data_work,
                                      uint8_t map_flag);
/// The data of output `output_index` (model output order): 30 past the outputs.
int32_t qxrtRiGetOutputData(void** data, int32_t ri_id, uint32_t output_index, int32_t data_work);

/// The CRC-32 of every output of run instance `ri_id` over its meaningful bytes, into a new array
/// of the host-memory hooks (`*crcs`, one entry per output). With `expected` (one value per output)
/// every CRC is compared: a mismatch is logged, dumped when `dump_prefix` is null, and makes the
/// status 55; without it every output is dumped when `dump_prefix` is given. A failure of an output
/// (its data, its meaningful size, a dump) withholds the array and returns the first status.
int32_t qxrtGetOutputCrcAndVerify(uint32_t** crcs, int32_t ri_id, const uint32_t* expected, int32_t expected_count,
                                  const char* dump_prefix);
/// The meaningful bytes of an output's data of work 2 (`data_bytes` long) by its operator type: the
/// box count of the detection family's first word, the RCNN record count, or the valid dimensions
/// with the dynamic N (`dynamic_n`, negative: none). 56 for an invalid first word and for a size
/// past the data; `*size` is then 0.
int32_t qxrtInternalFindOutputValidByteSize(uint64_t* size, const void* data, uint64_t data_bytes,
                                            int32_t operator_type, uint32_t element_type, const uint32_t valid[4],
                                            uint32_t element_size, int32_t dynamic_n);
/// Writes `size` bytes of `data` to "<prefix>_crcfail_qxdk_output<index>_size<size>_feature_<name>.dat".
/// 0, 7 without a path buffer, 1 when the file cannot be opened or written.
int32_t qxrtInternalDumpFeatureBinary(const char* prefix, uint32_t output_index, const void* data, size_t size,
                                      const char* name);

/// Writes every output of run instance `ri_id` into `directory` as an integer and a float text file
/// ("[<prefix>_]qxdk_output<i>_feature_<name>_elem_int.txt" and "..._elem_float.txt"; the integer
/// file of a float32 output goes to /dev/null). 8 for a null directory; otherwise every output is
/// written and the first failure returned: 1 a missing directory or a file that cannot be opened or
/// written, 14 an element type without a dense form, 56 a box or row count past the output's data,
/// 57 missing data or quantisation values.
int32_t qxrtDumpModelOutputToFile(const char* directory, const char* prefix, int32_t ri_id);

}  // extern "C"
