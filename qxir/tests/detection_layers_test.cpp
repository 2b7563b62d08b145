// Detection post-process layer records: defaults and their exact bytes, the shared parameter
// record's copy and move, round trips in both archive forms, older versions and the version report.
#include "qxir/detection_layers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// Collects all 24 attributes in a tuple, so one EXPECT_EQ compares the whole record. A field left
// out here would be ignored by the copy, round-trip and older-version checks, so a new attribute
// has to be added to this list too.
auto Fields(const DetectionPostProcessAttr& a) {
  return std::make_tuple(a.padding_value, a.nms_threshold, a.nms_output_bbox_num, a.nms_margin, a.score_shift,
                         a.box_filter_threshold, a.image_h, a.image_w, a.initial_seed, a.use_clipping_list,
                         a.anchor_start_addr, a.class_num_list, a.class_offset_list, a.class_threshold_indexes,
                         a.class_threshold_values, a.feature_stride_h, a.feature_stride_w, a.num_anchors,
                         a.__h_block_size_list__, a.__w_block_size_list__, a.skip_nms, a.stable_sort,
                         a.image_size_fixed, a.use_special_sort);
}

// The floats are compared with plain equality, with no tolerance. That holds because a stored
// float has to read back as exactly the same float in both archive forms.
auto Fields(const RcnnPostProcessAttr& a) {
  return std::make_tuple(a.original_img_h, a.original_img_w, a.nms_threshold, a.class_number, a.nms_top_n,
                         a.score_threshold, a.bbox_delta_mean, a.bbox_delta_std, a.image_size_fixed);
}

// The mode goes in as an int, the form the record stores: the default shows up as 3 both in the
// bytes and in JSON.
auto Fields(const FilterLayer& l) {
  return std::make_tuple(l.anchor_dim, l.threshold, l.max_box_num, l.start_channel, l.end_channel,
                         static_cast<int>(l.post_process_mode));
}

// The decode attributes sit in the layer's attr member, which is also why their JSON keys start
// with "attr.", unlike those of the filter and NMS layers.
auto Fields(const DetectionDecodeLayer& l) {
  return std::make_tuple(l.attr.regression_scale, l.attr.background_class_id, l.attr.clip_size, l.attr.size_threshold,
                         l.attr.offset_is_absolute);
}

// Compares the bit patterns, so that the smallest normal float cannot pass as 0.
auto Fields(const NMSLayer& l) {
  // memcpy reads the four bytes of each float without breaking the aliasing rules. Comparing bits
  // is stricter than comparing floats: 0.0 and -0.0 would differ here.
  std::uint32_t iou = 0;
  std::uint32_t score = 0;
  std::memcpy(&iou, &l.iou_threshold, 4);
  std::memcpy(&score, &l.score_threshold, 4);
  return std::make_tuple(iou, score, l.pre_top_n, l.post_top_n);
}

// Every field away from its default.
DetectionPostProcessAttr FullDetectionAttr() {
  // These values must stay in step with DetectionFields23 and kDetectionJson23, which spell the
  // same record out as bytes and as JSON. Paired fields such as image_h and image_w get different
  // numbers, so two swapped fields show.
  DetectionPostProcessAttr a;
  a.padding_value = 5;
  a.nms_threshold = 100;
  a.nms_output_bbox_num = 200;
  a.nms_margin = 3;
  a.score_shift = 4;
  a.box_filter_threshold = -20;
  a.image_h = 720;
  a.image_w = 1280;
  a.initial_seed = 7;
  // 255 is the largest value one byte holds, so it shows the flags survive as full unsigned bytes
  // and are not reduced to 0 or 1.
  a.use_clipping_list = {1, 0, 255};
  a.anchor_start_addr = {0, 12};
  a.class_num_list = {3, 5};
  a.class_offset_list = {0, 3};
  a.class_threshold_indexes = {1};
  a.class_threshold_values = {-10};
  // The height and width strides differ in their second element, 16 against 32, so exchanging the
  // two lists would fail a comparison.
  a.feature_stride_h = {8, 16};
  a.feature_stride_w = {8, 32};
  a.num_anchors = {3, 6};
  a.__h_block_size_list__ = {4, 8};
  a.__w_block_size_list__ = {16};
  a.skip_nms = true;
  a.stable_sort = true;
  // The default is true, so false is the value that shows the field was really stored and read.
  a.image_size_fixed = false;
  a.use_special_sort = true;
  return a;
}

// The 23 fields that versions 3 and 4 store, with the values of FullDetectionAttr.
Bytes& DetectionFields23(Bytes& b) {
  // Writes the fields in stored order, starting with nine 32-bit integers, 36 bytes in all.
  // Nothing inside a binary record names a field, so the order of these calls is the layout.
  b.I32(5).I32(100).I32(200).I32(3).I32(4).I32(-20).I32(720).I32(1280).I32(7);
  // The clipping flags are written by hand as a 64-bit count and one byte per element, 11 bytes
  // here, because I32s would spend four bytes on each element.
  b.U64(3).U8(1).U8(0).U8(255);
  b.I32s({0, 12}).I32s({3, 5}).I32s({0, 3}).I32s({1}).I32s({-10}).I32s({8, 16}).I32s({8, 32}).I32s({3, 6});
  // Stops after image_size_fixed, 198 bytes in all. A version 5 record needs one more byte for
  // use_special_sort, which the caller appends through the returned builder.
  return b.I32s({4, 8}).I32s({16}).U8(1).U8(1).U8(0);
}

// The same 23 fields as JSON members with bare keys.
const std::vector<std::pair<std::string, std::string>> kDetectionJson23 = {
    {"padding_value", "5"},
    {"nms_threshold", "100"},
    {"nms_output_bbox_num", "200"},
    {"nms_margin", "3"},
    {"score_shift", "4"},
    {"box_filter_threshold", "-20"},
    {"image_h", "720"},
    {"image_w", "1280"},
    {"initial_seed", "7"},
    {"use_clipping_list", "[1, 0, 255]"},
    {"anchor_start_addr", "[0, 12]"},
    {"class_num_list", "[3, 5]"},
    {"class_offset_list", "[0, 3]"},
    {"class_threshold_indexes", "[1]"},
    {"class_threshold_values", "[-10]"},
    {"feature_stride_h", "[8, 16]"},
    {"feature_stride_w", "[8, 32]"},
    {"num_anchors", "[3, 6]"},
    {"__h_block_size_list__", "[4, 8]"},
    {"__w_block_size_list__", "[16]"},
    {"skip_nms", "true"},
    {"stable_sort", "true"},
    {"image_size_fixed", "false"},
};

// Holds the same values as kRcnnJson; change both together. 0.7 and 0.1 have no exact binary form,
// so they test that a float survives being written as decimal text.
RcnnPostProcessAttr FullRcnnAttr() {
  RcnnPostProcessAttr a;
  a.original_img_h = 600;
  a.original_img_w = 800;
  a.nms_threshold = 0.7f;
  a.class_number = 20;
  a.nms_top_n = 100;
  a.score_threshold = 0.1f;
  a.bbox_delta_mean = {0, 0, 0.5f, 0.5f};
  a.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  a.image_size_fixed = false;
  return a;
}

// The keys are bare, and Members adds "attr." where a version stores flat keys. Values are raw
// JSON text, so 0 in bbox_delta_mean is an integer that has to load into a float list.
const std::vector<std::pair<std::string, std::string>> kRcnnJson = {
    {"original_img_h", "600"},
    {"original_img_w", "800"},
    {"nms_threshold", "0.7"},
    {"class_number", "20"},
    {"nms_top_n", "100"},
    {"score_threshold", "0.1"},
    {"bbox_delta_mean", "[0, 0, 0.5, 0.5]"},
    {"bbox_delta_std", "[0.1, 0.1, 0.2, 0.2]"},
    {"image_size_fixed", "false"},
};

// JSON members: `"<prefix><key>": <value>, ...`.
std::string Members(const std::vector<std::pair<std::string, std::string>>& members, const std::string& prefix) {
  // Values are pasted in unquoted. With the prefix "attr.", the pair nms_margin and 3 becomes
  // "attr.nms_margin": 3; with an empty prefix it becomes "nms_margin": 3.
  std::string text;
  for (const auto& [key, value] : members) {
    // The separator goes before every member but the first, which leaves no trailing comma to
    // break the JSON. An empty member list gives an empty string.
    if (!text.empty()) text += ", ";
    text += "\"" + prefix + key + "\": " + value;
  }
  return text;
}

// The tests of version 1 records reuse these values and reset just the mode, since the other five
// fields are stored in both versions.
std::shared_ptr<FilterLayer> FullFilter() {
  auto l = Named<FilterLayer>();
  l->anchor_dim = 6;
  l->threshold = -5;
  l->max_box_num = 64;
  l->start_channel = 1;
  l->end_channel = 5;
  l->post_process_mode = FilterLayer::YOLOV3;
  return l;
}

// Both thresholds are powers of two, so their bytes are easy to write by hand in the exact-bytes
// test.
std::shared_ptr<NMSLayer> FullNms() {
  auto l = Named<NMSLayer>();
  l->iou_threshold = 0.5f;
  l->score_threshold = 0.25f;
  l->pre_top_n = 1000;
  l->post_top_n = 100;
  return l;
}

// The two lists have different lengths, and clip_size contains -1, so a wrong count or an unsigned
// reading of the list would show.
std::shared_ptr<DetectionDecodeLayer> FullDecode() {
  auto l = Named<DetectionDecodeLayer>();
  l->attr.regression_scale = {0.1f, 0.2f};
  l->attr.background_class_id = 3;
  l->attr.clip_size = {-1, 512, 7};
  l->attr.size_threshold = 1.5f;
  l->attr.offset_is_absolute = true;
  return l;
}

TEST(DetectionLayersTest, SharedParameterRecordCopiesAndMovesItsLists) {
  const DetectionPostProcessAttr fresh;
  // The block size lists do not start empty like the other lists: each holds five times -1, and a
  // default record stores them that way.
  EXPECT_EQ(fresh.__h_block_size_list__, (std::vector<std::int32_t>(5, -1)));
  EXPECT_EQ(fresh.__w_block_size_list__, (std::vector<std::int32_t>(5, -1)));
  EXPECT_TRUE(fresh.use_clipping_list.empty() && fresh.anchor_start_addr.empty() && fresh.num_anchors.empty());

  DetectionPostProcessAttr source = FullDetectionAttr();
  DetectionPostProcessAttr copy = source;
  // If the copy shared storage with its source, the added 99 would turn up in the source's list
  // and the comparison would fail.
  copy.anchor_start_addr.push_back(99);
  EXPECT_EQ(Fields(source), Fields(FullDetectionAttr())) << "a copy has lists of its own";

  // The source is read after the move on purpose. Its lists must have been handed over and be
  // empty, and the block size lists must not fall back to five times -1.
  const DetectionPostProcessAttr moved = std::move(source);
  EXPECT_EQ(Fields(moved), Fields(FullDetectionAttr()));
  EXPECT_TRUE(source.use_clipping_list.empty() && source.__h_block_size_list__.empty() &&
              source.class_threshold_values.empty());
  EXPECT_EQ(source.image_h, 720) << "scalars stay in the moved-from record";
  EXPECT_TRUE(source.skip_nms);

  DetectionPostProcessAttr assigned_from = FullDetectionAttr();
  // The target starts with its default block size lists, so the assignment has to replace filled
  // lists, which move construction never does.
  DetectionPostProcessAttr assigned;
  assigned = std::move(assigned_from);
  EXPECT_EQ(Fields(assigned), Fields(FullDetectionAttr()));
  EXPECT_TRUE(assigned_from.anchor_start_addr.empty() && assigned_from.__w_block_size_list__.empty())
      << "move assignment takes the lists over too";
  EXPECT_EQ(assigned_from.initial_seed, 7);
}

TEST(DetectionLayersTest, DefaultsAndTheirExactRecords) {
  // The expected records are written out by hand rather than taken from the writer. This one has
  // 168 bytes: 36 for nine integers, 72 for nine empty lists, 56 for the two block size lists and
  // 4 for the flags.
  Bytes detection;
  detection.I32(-1).I32(128).I32(300).I32(0).I32(6).I32(0).I32(1024).I32(1024).I32(1);
  // The nine lists from use_clipping_list to num_anchors are empty, and an empty list is stored as
  // just its 64-bit count of 0.
  for (int i = 0; i < 9; ++i) detection.U64(0);
  // Each block size list takes 8 bytes of count and 5 times 4 bytes of values, 28 in all. Of the
  // four closing flags the third, image_size_fixed, is the one that starts as true.
  detection.I32s({-1, -1, -1, -1, -1}).I32s({-1, -1, -1, -1, -1}).U8(0).U8(0).U8(1).U8(0);
  Bytes rcnn;
  // Six 4-byte fields, two empty lists of 8 bytes each and one flag make 41 bytes.
  rcnn.U32(0).U32(0).F32(0).U32(0).U32(0).F32(0).U64(0).U64(0).U8(1);
  Bytes filter;
  // The last number is the default mode NONE, which has the value 3 and not 0, so a zeroed record
  // would not match.
  filter.I32(0).I32(0).U32(0).U32(0).U32(0).I32(3);
  Bytes nms;
  // 0x00800000 is the bit pattern of the smallest normal float: exponent field 1 and a zero
  // fraction.
  nms.U32(0).U32(0x00800000u).U32(0).U32(0);
  Bytes decode;
  // Two empty lists of 8 bytes, two 4-byte fields and one flag make 25 bytes.
  decode.U64(0).U32(0).U64(0).F32(0).U8(0);

  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* cls;
    std::uint32_t version;
    std::string want;
    // Given separately from the expected bytes, so a mistake in the hand-built record is caught
    // against a plain number.
    std::size_t size;
    Layer::layer_type_t type;
  };
  const Case kCases[] = {
      {"detection post-process", Named<DetectionPostProcessLayer>(), "DetectionPostProcessLayer", 5, detection.str(),
       168, Layer::DetectionPostProcess},
      {"rcnn post-process", Named<RcnnPostProcessLayer>(), "RcnnPostProcessLayer", 3, rcnn.str(), 41,
       Layer::RCNNPostProcess},
      {"filter: no decoding", Named<FilterLayer>(), "FilterLayer", 2, filter.str(), 24, Layer::Filter},
      {"nms: smallest normal score threshold", Named<NMSLayer>(), "NMSLayer", 1, nms.str(), 16, Layer::NMS},
      {"detection decode", Named<DetectionDecodeLayer>(), "DetectionDecodeLayer", 1, decode.str(), 25,
       Layer::DetectionDecode},
  };
  for (const auto& c : kCases) {
    // Fetches the attribute part of the record for the given class and version; the expected
    // strings therefore contain neither a class name nor the base part.
    const std::string got = AttributeBytes(c.layer, c.cls, c.version);
    EXPECT_EQ(got.size(), c.size) << c.name;
    EXPECT_EQ(Hex(got), Hex(c.want)) << c.name;
    EXPECT_EQ(c.layer->GetLayerType(), c.type) << c.name;
  }
  // For floats, min() is the smallest positive normal value and not the most negative one, so it
  // agrees with the 0x00800000 above.
  EXPECT_EQ(NMSLayer().score_threshold, std::numeric_limits<float>::min());
  EXPECT_EQ(Fields(RcnnPostProcessLayer().attr), Fields(RcnnPostProcessAttr{}));
}

TEST(DetectionLayersTest, RecordsWithValuesHaveTheirExactBytes) {
  // Little-endian throughout: 0.5 is 3f000000 and 0.25 is 3e800000, then 1000 is 0x3e8 and 100 is
  // 0x64, each stored in four bytes.
  EXPECT_EQ(Hex(AttributeBytes(FullNms(), "NMSLayer", 1)), "00 00 00 3f 00 00 80 3e e8 03 00 00 64 00 00 00");
  // The clipping flags take one byte each; version 5 ends with the special sort.
  Bytes detection;
  // One byte for use_special_sort completes the 198 bytes of the older layout to 199.
  DetectionFields23(detection).U8(1);
  EXPECT_EQ(Hex(AttributeBytes(std::make_shared<DetectionPostProcessLayer>(
                                   kRecordLayerName, std::vector<std::shared_ptr<Tensor>>{},
                                   std::vector<std::shared_ptr<Tensor>>{}, FullDetectionAttr()),
                               "DetectionPostProcessLayer", 5)),
            Hex(detection.str()));
  const std::string decode = AttributeBytes(FullDecode(), "DetectionDecodeLayer", 1);
  // The 45 bytes are 16 for the scale list, 4 for the class id, 20 for the clip list, 4 for the
  // size threshold and 1 for the flag.
  EXPECT_EQ(decode.size(), 45u);
  Bytes want_decode;
  want_decode.F32s({0.1f, 0.2f}).U32(3).I32s({-1, 512, 7}).F32(1.5f).U8(1);
  EXPECT_EQ(Hex(decode), Hex(want_decode.str()));
}

TEST(DetectionLayersTest, EveryFieldRoundTripsThroughBothArchiveForms) {
  const auto detection =
      std::make_shared<DetectionPostProcessLayer>(kRecordLayerName, std::vector<std::shared_ptr<Tensor>>{},
                                                  std::vector<std::shared_ptr<Tensor>>{}, FullDetectionAttr());
  const auto rcnn = std::make_shared<RcnnPostProcessLayer>(kRecordLayerName, std::vector<std::shared_ptr<Tensor>>{},
                                                           std::vector<std::shared_ptr<Tensor>>{}, FullRcnnAttr());
  // The checks below pick layers by position, so this order matters. The second NMSLayer keeps its
  // defaults and follows a filled one, which shows that nothing leaks from one record of a class
  // into the next.
  const LayerList model = {detection, rcnn, FullFilter(), FullNms(), FullDecode(), Named<NMSLayer>()};
  for (const char* form : {"binary", "json"}) {
    const bool binary = std::string(form) == "binary";
    const LayerList loaded = binary ? ReadBinary(WriteBinary(model)) : ReadJson(WriteJson(model));
    // Must stop the test on a mismatch, because the next lines index up to loaded[5].
    ASSERT_EQ(loaded.size(), model.size()) << form;
    // OnlyLayer takes a list, so each loaded layer is wrapped in a list of its own.
    EXPECT_EQ(Fields(OnlyLayer<DetectionPostProcessLayer>({loaded[0]}).attr), Fields(detection->attr)) << form;
    EXPECT_EQ(Fields(OnlyLayer<RcnnPostProcessLayer>({loaded[1]}).attr), Fields(rcnn->attr)) << form;
    EXPECT_EQ(Fields(OnlyLayer<FilterLayer>({loaded[2]})), Fields(*FullFilter())) << form;
    EXPECT_EQ(Fields(OnlyLayer<NMSLayer>({loaded[3]})), Fields(*FullNms())) << form;
    EXPECT_EQ(Fields(OnlyLayer<DetectionDecodeLayer>({loaded[4]})), Fields(*FullDecode())) << form;
    // Fields compares NMS thresholds by their bits, so the tiny default has to survive its decimal
    // JSON text exactly.
    EXPECT_EQ(Fields(OnlyLayer<NMSLayer>({loaded[5]})), Fields(NMSLayer())) << form << ": default threshold kept";
  }
  const std::string json = WriteJson({detection});
  EXPECT_NE(json.find("\"attr.use_clipping_list\": [\n"), std::string::npos) << "a list of numbers, not a string";
  EXPECT_NE(json.find("\"attr.use_special_sort\": true"), std::string::npos) << json;
  // A float is written as its single-precision value widened, and reads back as the same float.
  const std::string rcnn_json = WriteJson({rcnn});
  EXPECT_NE(rcnn_json.find("\"attr.score_threshold\": 0.10000000149011612"), std::string::npos) << rcnn_json;
}

TEST(DetectionLayersTest, OlderBinaryRecordsLoadWithDefaults) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::string fields;
    std::uint32_t current;
  };
  Bytes detection;
  // The same bytes serve for versions 3 and 4: in binary the two differ in nothing but the version
  // number, while in JSON they differ in their keys.
  DetectionFields23(detection);
  Bytes rcnn;
  rcnn.U32(600).U32(800).F32(0.7f).U32(20).U32(100).F32(0.1f).F32s({0, 0, 0.5f, 0.5f});
  rcnn.F32s({0.1f, 0.1f, 0.2f, 0.2f}).U8(0);
  Bytes filter;
  // Ends after end_channel, 20 bytes against the 24 of version 2, so the mode has to come from its
  // default.
  filter.I32(6).I32(-5).U32(64).U32(1).U32(5);
  const Case kCases[] = {
      {"detection v3 reads as v4", "DetectionPostProcessLayer", 3, detection.str(), 5},
      {"detection v4 lacks the special sort", "DetectionPostProcessLayer", 4, detection.str(), 5},
      {"rcnn v2 reads as v3", "RcnnPostProcessLayer", 2, rcnn.str(), 3},
      {"filter v1 lacks the decoding", "FilterLayer", 1, filter.str(), 2},
  };
  DetectionPostProcessAttr want_detection = FullDetectionAttr();
  // FullDetectionAttr sets this flag, but the older records do not contain it, so the loaded layer
  // must have the default.
  want_detection.use_special_sort = false;
  FilterLayer want_filter = *FullFilter();
  want_filter.post_process_mode = FilterLayer::NONE;
  for (const auto& c : kCases) {
    // The head carries the class name and the old version; the reader chooses the field layout by
    // that version.
    const auto loaded = ReadBinary(BinaryRecordHead(c.cls, c.version) + c.fields);
    const std::string cls = c.cls;
    if (cls == "DetectionPostProcessLayer") {
      EXPECT_EQ(Fields(OnlyLayer<DetectionPostProcessLayer>(loaded).attr), Fields(want_detection)) << c.name;
    } else if (cls == "RcnnPostProcessLayer") {
      EXPECT_EQ(Fields(OnlyLayer<RcnnPostProcessLayer>(loaded).attr), Fields(FullRcnnAttr())) << c.name;
    } else {
      EXPECT_EQ(Fields(OnlyLayer<FilterLayer>(loaded)), Fields(want_filter)) << c.name;
    }
    // Saved again, every record is at the current version.
    const std::string current = BinaryRecordHead(c.cls, c.current);
    // Compares just the start of the saved archive, up to the end of the head, which is where the
    // version is stored.
    EXPECT_EQ(Hex(WriteBinary(loaded).substr(0, current.size())), Hex(current)) << c.name;
  }
}

TEST(DetectionLayersTest, OlderJsonRecordsNestTheirAttributes) {
  DetectionPostProcessAttr want_detection = FullDetectionAttr();
  want_detection.use_special_sort = false;
  // Version 3 keeps the attributes in one object named attr with bare keys, whereas version 4 puts
  // each one directly in the record under a key starting with "attr.".
  const std::string nested = "\"attr\": {" + Members(kDetectionJson23, "") + "}";
  // A key that version 4 does not name is passed over.
  const std::string flat = Members(kDetectionJson23, "attr.") + ", \"attr.use_special_sort\": true";
  EXPECT_EQ(
      Fields(OnlyLayer<DetectionPostProcessLayer>(ReadJson(JsonRecord("DetectionPostProcessLayer", 3, nested))).attr),
      Fields(want_detection));
  // The text sets use_special_sort to true, yet the expected value is false: the version decides
  // which keys are looked up, not the keys that happen to be present.
  EXPECT_EQ(
      Fields(OnlyLayer<DetectionPostProcessLayer>(ReadJson(JsonRecord("DetectionPostProcessLayer", 4, flat))).attr),
      Fields(want_detection));

  const auto rcnn = ReadJson(JsonRecord("RcnnPostProcessLayer", 2, "\"attr\": {" + Members(kRcnnJson, "") + "}"));
  EXPECT_EQ(Fields(OnlyLayer<RcnnPostProcessLayer>(rcnn).attr), Fields(FullRcnnAttr()));
  // Loading a nested version 2 record and saving it must give version 3 with flat keys, so the old
  // form is never written back.
  const std::string saved = WriteJson(rcnn);
  EXPECT_NE(saved.find("\"cereal_class_version\": 3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"attr.original_img_h\": 600"), std::string::npos) << saved;

  const auto filter = ReadJson(
      JsonRecord("FilterLayer", 1,
                 R"("anchor_dim": 6, "threshold": -5, "max_box_num": 64, "start_channel": 1, "end_channel": 5)"));
  FilterLayer want_filter = *FullFilter();
  want_filter.post_process_mode = FilterLayer::NONE;
  EXPECT_EQ(Fields(OnlyLayer<FilterLayer>(filter)), Fields(want_filter));
  EXPECT_NE(WriteJson(filter).find("\"post_process_mode\": 3"), std::string::npos);

  struct Case {
    const char* name;
    std::string text;
    // The key the reader fails on, which is the first one it asks for and cannot find. Nested text
    // read as version 4 thus fails at attr.padding_value, while the version 5 text gets through 23
    // keys and fails at the last.
    const char* missing;
  };
  const Case kCases[] = {
      {"detection v3 with flat keys", JsonRecord("DetectionPostProcessLayer", 3, flat), "attr"},
      {"detection v4 with the nested object", JsonRecord("DetectionPostProcessLayer", 4, nested), "attr.padding_value"},
      {"detection v5 without the special sort",
       JsonRecord("DetectionPostProcessLayer", 5, Members(kDetectionJson23, "attr.")), "attr.use_special_sort"},
      {"rcnn v2 with flat keys", JsonRecord("RcnnPostProcessLayer", 2, Members(kRcnnJson, "attr.")), "attr"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JsonReadFailure(c.text), std::string("JSON Parsing failed - provided NVP (") + c.missing + ") not found")
        << c.name;
  }
}

// Signed fields take negative JSON numbers, unsigned ones refuse them, and float fields take
// JSON integers.
TEST(DetectionLayersTest, JsonNumbersFollowTheFieldTypes) {
  // Begins with a comma, so it can be appended to members that are already there.
  const std::string filter_tail = R"(, "start_channel": 0, "end_channel": 0, "post_process_mode": 3)";
  const std::string rcnn_tail = R"(, "attr.nms_top_n": 1, "attr.score_threshold": 0, "attr.bbox_delta_mean": [], )"
                                R"("attr.bbox_delta_std": [1], "attr.image_size_fixed": true)";
  // Ends right after a colon, so each case supplies the class id itself, 0 or -1, before the tail
  // follows.
  const std::string decode_head = R"("attr.regression_scale": [1, 0.5], "attr.background_class_id": )";
  const std::string decode_tail =
      R"(, "attr.clip_size": [-1, 7], "attr.size_threshold": 2, "attr.offset_is_absolute": false)";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // The checks after the loop use entries 2 and 6 by index, so a case inserted before them would
  // shift what they read.
  const Case kCases[] = {
      {"negative filter threshold",
       JsonRecord("FilterLayer", 2, R"("anchor_dim": -6, "threshold": -5, "max_box_num": 1)" + filter_tail), true},
      {"negative filter box count",
       JsonRecord("FilterLayer", 2, R"("anchor_dim": 6, "threshold": 0, "max_box_num": -1)" + filter_tail), false},
      {"rcnn integer thresholds",
       JsonRecord("RcnnPostProcessLayer", 3,
                  R"("attr.original_img_h": 1, "attr.original_img_w": 1, "attr.nms_threshold": 1, )"
                  R"("attr.class_number": 2)" +
                      rcnn_tail),
       true},
      {"negative rcnn class number",
       JsonRecord("RcnnPostProcessLayer", 3,
                  R"("attr.original_img_h": 1, "attr.original_img_w": 1, "attr.nms_threshold": 1, )"
                  R"("attr.class_number": -1)" +
                      rcnn_tail),
       false},
      {"nms integer thresholds",
       JsonRecord("NMSLayer", 1, R"("iou_threshold": 1, "score_threshold": 0, "pre_top_n": 5, "post_top_n": 2)"), true},
      {"negative nms count",
       JsonRecord("NMSLayer", 1, R"("iou_threshold": 1, "score_threshold": 0, "pre_top_n": -1, "post_top_n": 2)"),
       false},
      {"negative clip sizes", JsonRecord("DetectionDecodeLayer", 1, decode_head + "0" + decode_tail), true},
      {"negative background class", JsonRecord("DetectionDecodeLayer", 1, decode_head + "-1" + decode_tail), false},
  };
  for (const auto& c : kCases) {
    // Gives the text of the load error, or "loaded" when the record was read without one.
    const std::string failure = JsonReadFailure(c.text);
    if (c.loads) {
      EXPECT_EQ(failure, "loaded") << c.name;
    } else {
      // rfind with position 0 tests for a prefix. The rest of the message is left open and is
      // printed if the check fails.
      EXPECT_EQ(failure.rfind("rapidjson internal assertion failure", 0), 0u) << c.name << ": " << failure;
    }
  }
  // Loading without an error is not enough: the JSON integer 1 must also arrive as the float 1.0,
  // both alone and inside a list.
  const auto rcnn = ReadJson(kCases[2].text);
  EXPECT_EQ(OnlyLayer<RcnnPostProcessLayer>(rcnn).attr.nms_threshold, 1.0f);
  EXPECT_EQ(OnlyLayer<RcnnPostProcessLayer>(rcnn).attr.bbox_delta_std, (std::vector<float>{1.0f}));
  const auto decode = ReadJson(kCases[6].text);
  EXPECT_EQ(OnlyLayer<DetectionDecodeLayer>(decode).attr.clip_size, (std::vector<std::int32_t>{-1, 7}));
  EXPECT_EQ(OnlyLayer<DetectionDecodeLayer>(decode).attr.size_threshold, 2.0f);
}

}  // namespace
}  // namespace qxdk::qxir
