// The second generation's width splitting of loads and stores: the transfer pieces of one layout
// block along the innermost axis, and the clones of a transfer that move one piece each.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Inst;
class Tensor;
class V31Config;

/// The pieces, in bytes, that a block `width` bytes wide along the innermost axis is moved in:
/// the whole transfer units (128 bytes on "V3E", 256 elsewhere) as one piece, then what is left
/// rounded up to a power of two of at least 16 bytes.
std::vector<uint32_t> GetLoadStorePieceBytes(const V31Config& config, uint32_t width);

/// Clones of the LOAD or STORE `transfer`, each writing one piece of its written region along
/// `axis`: the pieces (`piece_bytes`, of `element_bytes`-byte elements) follow each other from
/// the start of every layout block of `block_width` elements the region spans, each cut to its
/// block and to the region. The clones carry no reference extent; a piece outside the region
/// makes none.
std::vector<std::shared_ptr<Inst>> SplitLoadStoreByPieces(const Inst& transfer, uint32_t axis, uint32_t block_width,
                                                          const std::vector<uint32_t>& piece_bytes,
                                                          uint32_t element_bytes);

/// Two clones of the LOAD or STORE `transfer` of `t` when its written region along `axis` spans
/// several layout blocks of `block_width` elements and its last block reaches past `t`'s extent
/// in DDR (whole transfer units and a rest): one for the blocks before the last, one for the last.
/// Otherwise none, and the transfer stays as it is.
std::vector<std::shared_ptr<Inst>> SplitOffPartialLastBlock(const V31Config& config, const Inst& transfer,
                                                            const Tensor& t, uint32_t axis, uint32_t block_width);

}  // namespace qxdk
