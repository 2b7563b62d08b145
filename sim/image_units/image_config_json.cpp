// The image-unit configuration file: one JSON document whose "ipu" member holds the crop,
// scaler and pyramid sections of a Q7 chip, read into their five records.
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/report.h"
#include "runtime/base/status.h"
#include "sim/image_units/pyramid_check.h"
#include "sim/image_units/qxsim.h"

namespace {

using nlohmann::json;

// A number as the unit's registers take it: through a signed 64-bit integer (floats cut toward
// zero, booleans 1 and 0), then modulo 2^32.
uint32_t Number(const json& value) {
  // Booleans, unsigned numbers and floats are handled one by one; the last return is left with
  // negative integers and with values that are not numbers.
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  // The upper bits are dropped: 4294967301 becomes 5.
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the 64-bit range is undefined, so it is refused first. The
    // negated form also catches NaN. The exception ends in the handler of qxsimParseConfigJson.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
      throw std::runtime_error("[json.exception.type_error.302] type must be number in the 64-bit range, but is " +
                               value.dump());
    }
    // Cut toward zero, then wrapped: -1.9 becomes -1 and then 4294967295.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(std::trunc(d))));
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));  // the library's type error otherwise
}

// Tests the value after its reduction to 32 bits: 2 and -1 give 1, while 0.5 and 4294967296 give
// 0.
uint8_t Flag(const json& value) { return static_cast<int32_t>(Number(value)) != 0 ? 1 : 0; }

}  // namespace

// Fills the caller's records while it reads, so an error halfway leaves the earlier fields already
// overwritten. For a march other than Q7 it returns before the file is opened and the records stay
// as they were.
extern "C" int qxsimParseConfigJson(crop_config* crop, scale_config* scale, qxsim_pym_ctrl_config_t* control_config,
                                    qxsim_pym_ds_config_t* down_sample_config, qxsim_pym_us_config_t* up_sample_config,
                                    const char* path, uint32_t march) {
  if (march != QXSIM_MARCH_Q7) return qxrtErrorFunctionNotImplemented;
  std::ifstream in(path);
  if (!in) qxdk::RaiseUserError("", "Can not open pyramid config file!", 1);
  // Declared outside the try block because the exception object is gone once its handler ends, and
  // the message is needed after it.
  std::string error;
  try {
    const json document = json::parse(in);
    in.close();
    // at() throws on a missing key, which turns an incomplete file into the error below; keys that
    // are not looked up are ignored.
    const json& ipu = document.at("ipu");
    const json& ipu_config = ipu.at("ipu_config");
    const json& crop_section = ipu.at("crop_config");
    const json& scale_section = ipu.at("scale_config");
    const json& ctrl = ipu.at("pymid_ctrl_config");
    const json& ds = ipu.at("pymid_ds_config");
    const json& us = ipu.at("pymid_us_config");
    // The input format is fixed and not read from the file.
    crop->input_format = 3;
    // The enable flag and the image size come from "ipu_config"; "crop_config" supplies the four
    // edges.
    crop->crop_en = Flag(ipu_config.at("crop_en"));
    crop->h = Number(ipu_config.at("h"));
    crop->w = Number(ipu_config.at("w"));
    crop->st_h = Number(crop_section.at("st_h"));
    crop->st_w = Number(crop_section.at("st_w"));
    crop->ed_h = Number(crop_section.at("ed_h"));
    crop->ed_w = Number(crop_section.at("ed_w"));
    scale->st_w = Number(scale_section.at("st_w"));
    scale->st_h = Number(scale_section.at("st_h"));
    scale->ed_w = Number(scale_section.at("ed_w"));
    scale->ed_h = Number(scale_section.at("ed_h"));
    scale->bypass_x = Flag(scale_section.at("bypass_x"));
    scale->bypass_y = Flag(scale_section.at("bypass_y"));
    scale->pre_scale_x = Number(scale_section.at("pre_scale_x"));
    scale->pre_scale_y = Number(scale_section.at("pre_scale_y"));
    control_config->src_w = Number(ctrl.at("src_w"));
    control_config->src_h = Number(ctrl.at("src_h"));
    control_config->us_layer_en = Number(ctrl.at("us_layer_en"));
    control_config->ds_layer_en = Number(ctrl.at("ds_layer_en"));
    control_config->ds_uv_bypass = Number(ctrl.at("ds_uv_bypass"));
    control_config->us_uv_bypass = Number(ctrl.at("us_uv_bypass"));
    // Each record is spread over flat keys that end in its number: n = 5 reads "roi_l_5",
    // "roi_t_5" and so on.
    auto read_roi = [](const json& section, uint32_t n, qxsim_pym_roi_config_t& r) {
      const std::string suffix = std::to_string(n);
      r.roi_l = Number(section.at("roi_l_" + suffix));
      r.roi_t = Number(section.at("roi_t_" + suffix));
      r.src_w = Number(section.at("src_w_" + suffix));
      r.src_h = Number(section.at("src_h_" + suffix));
      r.factor = Number(section.at("factor_" + suffix));
    };
    // The down-sampling keys use layer numbers, not record indices: record 3 reads layer 5 and
    // record 17 layer 23, so no keys are asked for layers 0, 4, 8, 12, 16 and 20. Up-sampling keys
    // use the index itself.
    for (uint32_t k = 0; k < 18; ++k) read_roi(ds, qxsim_ipu::DsRecordLayer(k), down_sample_config->roi[k]);
    for (uint32_t k = 0; k < 6; ++k) read_roi(us, k, up_sample_config->roi[k]);
    return qxrtSuccess;
  } catch (const std::exception& e) {
    error = e.what();
  }
  qxdk::RaiseUserError("", std::string("Fail to parse pyramid config json file ") + path + ", error = " + error, 1);
}
