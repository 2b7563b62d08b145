// The GraphDef schema subset reads graphs written in the published text and binary forms.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "frontend/tensorflow/proto/graph.pb.h"

namespace qxdk {
namespace {

// A graph as the published tools print it, with fields the front end does not read.
constexpr const char* kGraphText = R"pb(
  node {
    name: "data"
    op: "Placeholder"
    attr {
      key: "dtype"
      value { type: DT_INT8 }
    }
    attr {
      key: "_output_shapes"
      value {
        list {
          shape {
            dim { size: -1 }
            dim { size: 224 }
            dim { size: 224 }
            dim { size: 3 }
          }
        }
      }
    }
  }
  node {
    name: "w"
    op: "Const"
    device: "/device:CPU:0"
    attr {
      key: "value"
      value {
        tensor {
          dtype: DT_INT8
          tensor_shape {
            dim { size: 2 }
            dim { size: 1 }
            dim { size: 1 }
            dim { size: 1 }
          }
          tensor_content: "\001\377"
        }
      }
    }
  }
  node {
    name: "axis"
    op: "Const"
    attr {
      key: "value"
      value {
        tensor {
          dtype: DT_INT32
          tensor_shape {}
          int_val: 3
        }
      }
    }
  }
  node {
    name: "conv"
    op: "TnxQuantiConvolution"
    input: "data"
    input: "w"
    input: "^axis"
    attr {
      key: "strides"
      value { list { i: 2 i: 2 } }
    }
    attr {
      key: "data_format"
      value { s: "NHWC" }
    }
    attr {
      key: "use_bias"
      value { b: false }
    }
    attr {
      key: "scales"
      value { list { f: 2.0 f: 1.5 } }
    }
  }
  versions { producer: 27 min_consumer: 12 }
)pb";

// Text and binary parsing are both covered here because the expectations read the graph after its
// round trip, so a field lost in either step shows up below.
TEST(TfGraphSchemaTest, TextFormReadsAndSurvivesTheBinaryForm) {
  tensorflow::GraphDef text_graph;
  // The text parser rejects field names the schema does not declare, so this fails if the subset
  // drops any field kGraphText uses, even one the front end ignores.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kGraphText, &text_graph));
  tensorflow::GraphDef graph;
  ASSERT_TRUE(graph.ParseFromString(text_graph.SerializeAsString()));

  // Fatal on a mismatch, because the indexed node reads below need all four nodes to exist.
  ASSERT_EQ(graph.node_size(), 4);
  EXPECT_EQ(graph.versions().producer(), 27);
  const auto& data = graph.node(0);
  EXPECT_EQ(data.attr().at("dtype").type(), tensorflow::DT_INT8);
  const auto& shape = data.attr().at("_output_shapes").list().shape(0);
  ASSERT_EQ(shape.dim_size(), 4);
  // The unknown batch dimension is -1, so the size field has to stay signed.
  EXPECT_EQ(shape.dim(0).size(), -1);
  EXPECT_EQ(shape.dim(3).size(), 3);

  const auto& w = graph.node(1).attr().at("value").tensor();
  EXPECT_EQ(w.dtype(), tensorflow::DT_INT8);
  // The octal escape \377 in the text is the byte 0xff, which is not valid UTF-8, so the content
  // must be a bytes field. Two bytes match the 2 x 1 x 1 x 1 int8 shape.
  EXPECT_EQ(w.tensor_content(), std::string("\x01\xff", 2));
  EXPECT_EQ(w.tensor_shape().dim(0).size(), 2);
  EXPECT_EQ(graph.node(2).attr().at("value").tensor().int_val(0), 3);

  const auto& conv = graph.node(3);
  // The caret that marks a control input is kept as part of the string; the schema does not
  // separate it from the data inputs.
  EXPECT_EQ(conv.input(2), "^axis");
  EXPECT_EQ(conv.attr().at("strides").list().i_size(), 2);
  EXPECT_EQ(conv.attr().at("data_format").s(), "NHWC");
  EXPECT_EQ(conv.attr().at("scales").list().f(1), 1.5f);
  // s() returns an empty string when another member of the oneof is set, so the case is checked as
  // well as the value.
  EXPECT_EQ(conv.attr().at("data_format").value_case(), tensorflow::AttrValue::kS);
}

TEST(TfGraphSchemaTest, PublishedFieldNumbersOnTheWire) {
  // Bytes as another writer of the published schema lays them out: node (1) { name (1) "n",
  // op (2) "Const", attr (5) { key "value", value { tensor (8) { dtype (1) DT_INT8, int_val (7) 5 }}}}.
  const std::string tensor = std::string("\x08\x06\x3a\x01\x05", 5);
  // A tag is field number * 8 + wire type, so tensor is 8 * 8 + 2 = 0x42. Each length is written
  // as one char, which is a complete varint only below 128; here the sizes are 5, 7, 16 and 28.
  const std::string value = std::string("\x42") + char(tensor.size()) + tensor;
  const std::string entry = std::string("\x0a\x05value\x12") + char(value.size()) + value;
  // "Const" stands apart because a hex escape takes every hex digit after it: "\x05Const" would
  // begin with the single byte 0x5c.
  const std::string node = std::string("\x0a\x01n\x12\x05") + "Const" + "\x2a" + char(entry.size()) + entry;
  const std::string wire = std::string("\x0a") + char(node.size()) + node;
  tensorflow::GraphDef graph;
  ASSERT_TRUE(graph.ParseFromString(wire));
  ASSERT_EQ(graph.node_size(), 1);
  EXPECT_EQ(graph.node(0).op(), "Const");
  EXPECT_EQ(graph.node(0).attr().at("value").tensor().dtype(), tensorflow::DT_INT8);
  EXPECT_EQ(graph.node(0).attr().at("value").tensor().int_val(0), 5);
}

}  // namespace
}  // namespace qxdk
