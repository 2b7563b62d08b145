// The rewrites of a dilated convolution: per dilation phase on the first generation, through
// space-to-batch, tap by tap or by its rows' phases and kernel columns on the second.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/conv_insts.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// Per phase (row phase outer): the strided sampling of the input, of the sumin when there is
/// one and there are several phases, and the undilated convolution; then the composite that
/// interleaves the phase outputs when there are several.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvByPhases(const MarchConfig& march, ConvInst& conv);

/// The kernel each phase convolution of a dilated convolution runs with on the first generation:
/// the kernel spread by what its phases leave of the dilation; (0, 0) when its taps are gathered
/// along the channels into one 1 x 1 convolution instead.
HwPair<uint32_t> FirstGenerationDilatedKernel(const MarchConfig& march, const ConvInst& conv);

/// [Pad,] space-to-batch of the input, [pad and] space-to-batch of the sumin, the undilated
/// convolution, batch-to-space [and a crop]. The convolution must have stride 1. A space-to-batch
/// unit moves all channels of a row at once: when the smallest tile of the padded input and its
/// folded copy takes more than `sram_bytes` (0: no limit), the input is cut along C into parts of
/// a multiple of 128 channels, each folded by its own space-to-batch, the folded parts joined.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvBySpaceToBatch(ConvInst& conv, uint64_t sram_bytes = 0);

/// How the second generation runs a dilated convolution.
enum class DilatedConvForm : uint8_t {
  kSpaceToBatch,  ///< SplitDilatedConvBySpaceToBatch
  kTaps,          ///< SplitDilatedConvByTaps
  kBands,         ///< SplitDilatedConvByBands
  kRowFold,       ///< SplitDilatedConvByRowFold
};

/// The form a dilated convolution of the second generation takes. Space-to-batch folds the map
/// into one map per dilation phase, each as narrow as the map over the dilation; the convolution
/// unit computes 16 columns at once, so a fold of at most 3 columns leaves more than four fifths of
/// it idle, and the taps, which compute over the map as it is, are the faster form there on every
/// march. The taps are taken for an ungrouped convolution of stride 1 with a bias, int8 input and
/// output and a non-negative padding, of which at least one tap reads the input and whose products
/// add up within 32 bits. Among the taps, the bands (SplitDilatedConvByBands) are taken where the
/// fold is at most 3 columns wide, every output is reached by some tap and they compute at most
/// half of the taps' products (where the row fold could be taken, 45% on a march whose convolution
/// modules compute fewer than 512 products in the cycle its DDR moves a byte, such as doraq-e, and
/// a quarter on the others): they leave out the products of taps with padding but copy one window
/// of the input per tap and region, and where they save less the copies cost more than the
/// products they save. Otherwise a kernel centred on each output
/// without a sumin takes the row fold (SplitDilatedConvByRowFold) where the fold is at most 6
/// columns wide: it keeps the map's width and copies windows of the input per kernel column instead
/// of per tap, and it was the faster form on every such shape measured on doraq and doraq-e (at 7
/// columns the faster form changes with the march). The rest takes the taps up to 3 columns and
/// space-to-batch above.
DilatedConvForm ChooseDilatedConvForm(const ConvInst& conv, const MarchConfig& march);

/// One 1 x 1 convolution per kernel tap that reads the input, in kernel order, chained through
/// 32-bit partial sums at the product's shift (MakeConvKernelPart): the first takes the sumin, the
/// last the bias, the ReLU and the output's quantisation, so that the values are the dilated
/// convolution's. A tap reads a map of the output's size without padding: the window of the input
/// its offset reaches (a slice where that is not the whole input), padded by a pad with the zeros
/// it reaches around the input. Taps that read only padding add nothing and are left out. The
/// window and its zeros are copies: the unit takes no top or left padding on a 1 x 1 kernel and at
/// most 2 at the bottom or right, and until the layer groups a convolution reads whole tensors.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvByTaps(ConvInst& conv);

/// The products of a tap and an output position that SplitDilatedConvByBands computes for `conv`
/// (per pair of input and output channels); 0 when some output is reached by no tap.
uint64_t DilatedConvBandProducts(const ConvInst& conv);

/// The taps of SplitDilatedConvByTaps without the zeros: the output is cut into bands of rows and
/// of columns wherever a tap starts or stops reaching the input, so that in each region (a row
/// band by a column band) every tap reads the input for all outputs or for none. Each region is
/// its own chain of 1 x 1 convolutions over the taps that reach it (a sumin cut to the region
/// first, the bias and quantisation last), each reading the window of the input its tap reads
/// for the region (a slice where that is not the whole input); no copy of the input is padded,
/// and no product of a tap with padding is computed. The parts are emitted tap by tap, those of
/// one tap sharing its weight slice; the regions are joined along W in each row band and the
/// bands along H. A region of more than one tap whose taps read at most `gathered_channels` input
/// channels together (0: none) is instead one 1 x 1 convolution with the bias, the ReLU and the
/// output's quantisation over its taps' windows joined along C, in kernel order, whose weight
/// holds each tap's weights at its window's channels: the same sum of products in one accumulator,
/// without partial sums.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvByBands(ConvInst& conv, uint32_t gathered_channels = 0);

/// The input channels up to which the second generation's bands gather a region's taps into one
/// convolution (SplitDilatedConvByBands). A 7 x 7 kernel of dilation 6 over a 14 x 14 map of 8
/// channels into 1,000 (25 regions of 4 to 9 taps) ran on doraq in 233 us instead of 715 us at -O3
/// and in 1,082 us instead of 7,351 us at -O0, and its -O3 search took a seventh of the time, as the
/// regions' 169 convolutions and their 32-bit partial sums of 1,000 channels became 25; DeepLab-v3's
/// dilated convolutions, of 512 channels and more, keep their chains.
constexpr uint32_t kGatheredTapChannels = 256;

/// Space-to-batch along H alone and the kernel column by column: the rows are padded to whole
/// blocks of the H dilation and folded into one image per row phase, every column kept; the output
/// columns are cut into bands wherever a kernel column starts or stops reaching the input, and in
/// each band every kernel column that reaches it is a (kh x 1) undilated convolution over the
/// window of the fold it reads there (no padded copy, no product of a column with padding), the
/// parts of a band chained through 32-bit partial sums (the last adds the bias and the
/// quantisation); column by column, the parts of one column sharing its weight slice; the bands are
/// joined along W, the phases go back in their rows and the padded rows are cut off. The
/// convolution must keep its map's size with its kernel centred (stride 1, odd sides, a padding of
/// half the kernel's dilated reach) and take no sumin. With a `channel_part` below the input's
/// channels (0: all of them), the input channels are cut into parts of that many, part by part
/// outermost: every window of the fold and weight slice holds one part's channels, and each band's
/// chain runs through every part's columns.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvByRowFold(ConvInst& conv, uint32_t channel_part = 0);

/// The channels of a part of the row fold's input: where the fold and the kernel's weights take
/// more than twice `sram_bytes` (0: no limit) together, the fewest parts of a multiple of 128
/// channels whose fold and weights take at most twice of it each, so that a part's convolutions
/// reload its fold and weights less often as the layer groups tile them; else every channel.
/// PassSplitDilatedConv takes these parts at -O3 alone.
uint32_t RowFoldChannelPart(const ConvInst& conv, uint64_t sram_bytes);

}  // namespace qxdk::pass
