// The image-unit configuration file: a complete file fills the five records, another march
// leaves them untouched, and missing keys, wrong types and unreadable files end the process
// with status 1 and their lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "sim/image_units/pyramid_check.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {
namespace {

using ::testing::ExitedWithCode;

// The text of a complete file; `override` replaces the value text of "section.key".
std::string ConfigText(const std::map<std::string, std::string>& override = {}, const std::string& drop = "") {
  // Yields `"key": text, ` with a trailing comma and space, or an empty string for the dropped
  // key. An override is written as given, so a caller that wants a JSON string has to pass the
  // quotes as part of the text.
  auto value = [&](const std::string& section, const std::string& key, const std::string& text) {
    const auto it = override.find(section + "." + key);
    if (section + "." + key == drop) return std::string();
    return "\"" + key + "\": " + (it != override.end() ? it->second : text) + ", ";
  };
  // Cuts the trailing ", " that the value texts leave, so the body must hold at least one entry;
  // with an empty body, size() - 2 would wrap around. Dropping the last key of a section is fine,
  // because the entry before it ends the same way.
  auto section = [](const std::string& name, std::string body) {
    body.resize(body.size() - 2);  // the last ", "
    return "\"" + name + "\": {" + body + "}";
  };
  std::string ipu = section("ipu_config", value("ipu_config", "crop_en", "1") + value("ipu_config", "h", "1080") +
                                              value("ipu_config", "w", "1920"));
  ipu += ", " + section("crop_config", value("crop_config", "st_h", "0") + value("crop_config", "st_w", "0") +
                                           value("crop_config", "ed_h", "1080") + value("crop_config", "ed_w", "1920"));
  ipu += ", " + section("scale_config",
                        value("scale_config", "st_w", "1920") + value("scale_config", "st_h", "1080") +
                            value("scale_config", "ed_w", "1280") + value("scale_config", "ed_h", "720") +
                            value("scale_config", "bypass_x", "0") + value("scale_config", "bypass_y", "0") +
                            value("scale_config", "pre_scale_x", "0") + value("scale_config", "pre_scale_y", "0"));
  ipu += ", " +
         section("pymid_ctrl_config",
                 value("pymid_ctrl_config", "src_w", "1920") + value("pymid_ctrl_config", "src_h", "1080") +
                     value("pymid_ctrl_config", "us_layer_en", "2") + value("pymid_ctrl_config", "ds_layer_en", "23") +
                     value("pymid_ctrl_config", "ds_uv_bypass", "0") + value("pymid_ctrl_config", "us_uv_bypass", "0"));
  std::string ds;
  // DsRecordLayer turns the record index into the layer number used in the key: record 3 gives
  // roi_l_5 and record 17 gives factor_23.
  for (uint32_t k = 0; k < 18; ++k) {
    const std::string n = std::to_string(DsRecordLayer(k));
    for (const char* f : {"roi_l_", "roi_t_", "src_w_", "src_h_", "factor_"}) {
      // Values differ by record, so a key read into the wrong record shows up: a factor is 100·k +
      // 7 and the other four are 100·k + 1, giving 1707 for record 17 and 301 for record 3.
      ds += value("pymid_ds_config", f + n, std::to_string(100 * k + (f[0] == 'f' ? 7 : 1)));
    }
  }
  // Layer 4 has no record, so this key must be ignored even though its value is a string. The
  // trailing ", " is needed because section() cuts two characters.
  ds += "\"roi_l_4\": \"ignored\", ";
  ipu += ", " + section("pymid_ds_config", ds);
  std::string us;
  for (uint32_t k = 0; k < 6; ++k) {
    for (const char* f : {"roi_l_", "roi_t_", "src_w_", "src_h_", "factor_"}) {
      us += value("pymid_us_config", f + std::to_string(k), std::to_string(10 * k + 3));
    }
  }
  // An unknown section at the end checks that extra content does not disturb the parse.
  ipu += ", " + section("pymid_us_config", us) + ", \"other\": {}";
  return "{\"ipu\": {" + ipu + "}}";
}

std::string WriteFile(const std::string& text) {
  // mkstemp replaces the X characters in place, hence a writable array rather than a pointer to a
  // literal.
  char name[] = "/tmp/qxsim_config_XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the path is returned. The caller removes the file.
  std::ofstream(name) << text;
  return name;
}

// The records start zeroed, so a field that the parser does not write reads 0 unless the test sets
// it first.
struct Records {
  crop_config crop{};
  scale_config scale{};
  qxsim_pym_ctrl_config_t control{};
  qxsim_pym_ds_config_t down{};
  qxsim_pym_us_config_t up{};
  int Parse(const std::string& path, uint32_t march = QXSIM_MARCH_Q7) {
    return qxsimParseConfigJson(&crop, &scale, &control, &down, &up, path.c_str(), march);
  }
};

TEST(ImageConfigJsonTest, CompleteFileFillsTheRecords) {
  const std::string path = WriteFile(ConfigText());
  Records r;
  std::memset(&r.scale, 0x5c, sizeof(r.scale));
  ASSERT_EQ(r.Parse(path), 0);
  // The text has no input_format key; the 3 is set by the parser itself.
  EXPECT_EQ(r.crop.input_format, 3u);
  EXPECT_EQ(r.crop.crop_en, 1);
  EXPECT_EQ(r.crop.h, 1080u);
  EXPECT_EQ(r.crop.ed_w, 1920u);
  EXPECT_EQ(r.scale.ed_w, 1280u);
  EXPECT_EQ(r.scale.bypass_y, 0);
  EXPECT_EQ(r.scale.reserved[0], 0x5c);  // not in the file: as the caller left it
  EXPECT_EQ(r.control.us_layer_en, 2u);
  EXPECT_EQ(r.down.roi[17].factor, 1707u);  // layer 23
  EXPECT_EQ(r.down.roi[3].roi_l, 301u);     // layer 5
  EXPECT_EQ(r.up.roi[5].src_h, 53u);

  // Nonzero marks in several records show that a refused march writes nothing, and input_format
  // staying 0 shows that the parser's own constant is not written either.
  Records untouched;
  untouched.crop.h = 11;
  untouched.control.src_w = 12;
  untouched.down.roi[0].factor = 13;
  EXPECT_EQ(untouched.Parse(path, QXSIM_MARCH_Q7A), 51);
  EXPECT_EQ(untouched.crop.h, 11u);
  EXPECT_EQ(untouched.crop.input_format, 0u);
  EXPECT_EQ(untouched.control.src_w, 12u);
  EXPECT_EQ(untouched.down.roi[0].factor, 13u);
  std::remove(path.c_str());
}

TEST(ImageConfigJsonTest, NumberConversions) {
  // Flags take numbers or booleans, and 7 becomes 1. Fractions are cut toward zero, so 1920.9
  // gives 1920 and -1.5 gives -1, which wraps to 4294967295. A number above 32 bits keeps its low
  // half: 4294967297 is 2^32 + 1 and gives 1.
  const std::string path = WriteFile(ConfigText({{"ipu_config.crop_en", "7"},
                                                 {"scale_config.bypass_x", "false"},
                                                 {"pymid_ctrl_config.src_w", "1920.9"},
                                                 {"pymid_ctrl_config.src_h", "-1.5"},
                                                 {"scale_config.bypass_y", "true"},
                                                 {"pymid_ctrl_config.ds_uv_bypass", "4294967297"}}));
  Records r;
  ASSERT_EQ(r.Parse(path), 0);
  EXPECT_EQ(r.crop.crop_en, 1);
  EXPECT_EQ(r.scale.bypass_x, 0);
  EXPECT_EQ(r.scale.bypass_y, 1);
  EXPECT_EQ(r.control.src_w, 1920u);
  EXPECT_EQ(r.control.src_h, 4294967295u);
  EXPECT_EQ(r.control.ds_uv_bypass, 1u);
  std::remove(path.c_str());
}

TEST(ImageConfigJsonDeathTest, ReadErrorsEndWithStatusOne) {
  const std::string missing = WriteFile(ConfigText({}, "pymid_ds_config.factor_23"));
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test, and the
  // files have to stay in place until the last check has run.
  EXPECT_EXIT(Records().Parse(missing), ExitedWithCode(1),
              "^Fail to parse pyramid config json file " + missing + ", error = .*'factor_23' not found\n$");
  const std::string string_value = WriteFile(ConfigText({{"pymid_ctrl_config.src_w", "\"1920\""}}));
  EXPECT_EXIT(Records().Parse(string_value), ExitedWithCode(1),
              "^Fail to parse pyramid config json file .*, error = .*type must be number, but is string\n$");
  // 1e30 is valid JSON and a number, but it does not fit 64 bits, so it is refused by range and
  // not by type or syntax.
  const std::string huge = WriteFile(ConfigText({{"pymid_ctrl_config.src_w", "1e30"}}));
  EXPECT_EXIT(Records().Parse(huge), ExitedWithCode(1), "type must be number in the 64-bit range");
  const std::string broken = WriteFile("{\"ipu\": ");
  EXPECT_EXIT(Records().Parse(broken), ExitedWithCode(1), "^Fail to parse pyramid config json file .*parse error");
  EXPECT_EXIT(Records().Parse("/nonexistent/qxsim.json"), ExitedWithCode(1), "^Can not open pyramid config file!\n$");
  for (const auto& p : {missing, string_value, huge, broken}) std::remove(p.c_str());
}

}  // namespace
}  // namespace qxsim_ipu
