// The file format: exact wire bytes and the parse rules the store relies on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/app_config.pb.h"

namespace {

// Each int is truncated to a char, so values up to 0xFF give one raw byte each.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string Serialize(const AppConfig::ProgramConfig& config) {
  std::ostringstream out;
  // This is an EXPECT, not an ASSERT: a failed serialization is recorded, and whatever bytes were
  // written are still returned.
  EXPECT_TRUE(config.SerializeToOstream(&out));
  return out.str();
}

bool Parse(const std::string& bytes, AppConfig::ProgramConfig* config) {
  std::istringstream in(bytes);
  return config->ParseFromIstream(&in);
}

TEST(AppConfigWire, TypeNamesAreThoseOfTheSchema) {
  EXPECT_EQ(AppConfig::ProgramConfig().GetTypeName(), "AppConfig.ProgramConfig");
  // The message name is lower-case in the schema, just as the generated class AppConfig::trojan
  // is.
  EXPECT_EQ(AppConfig::trojan().GetTypeName(), "AppConfig.trojan");
  EXPECT_EQ(AppConfig::ServerConfig().GetTypeName(), "AppConfig.ServerConfig");
}

TEST(AppConfigWire, GuiConfigWithNegativeRunningIndex) {
  AppConfig::ProgramConfig config;
  config.mutable_gui_config()->set_running_index(-1);
  config.mutable_gui_config()->set_running(true);
  // protobuf writes a negative int32 sign-extended to a ten-byte varint, so -1 takes far more room
  // than the true flag beside it.
  EXPECT_EQ(Serialize(config),
            Bytes({0x12, 0x0D, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x28, 0x01}));
}

TEST(AppConfigWire, TrojanEntryWritesEmptyOneofMemberButNotEmptyServer) {
  AppConfig::ProgramConfig config;
  auto* proxy = config.mutable_proxy_config()->add_proxies();
  proxy->set_name("a");
  proxy->set_type("trojan");
  proxy->set_port(443);
  // mutable_trojan selects the oneof member, so it is written even with no fields, while the unset
  // server, an empty string, is left out.
  proxy->mutable_trojan();
  EXPECT_EQ(Serialize(config), Bytes({0x0A, 0x12, 0x0A, 0x10, 0x0A, 0x01, 0x61, 0x12, 0x06, 0x74, 0x72, 0x6F,
                                      0x6A, 0x61, 0x6E, 0x20, 0xBB, 0x03, 0x32, 0x00}));
}

TEST(AppConfigWire, EmptySubMessageKeepsItsPresence) {
  AppConfig::ProgramConfig config;
  config.mutable_gui_config();
  const auto bytes = Serialize(config);
  // Sub-message fields have presence: a gui_config that was created but left empty is written as
  // its tag and a zero length, and reads back as present.
  EXPECT_EQ(bytes, Bytes({0x12, 0x00}));

  AppConfig::ProgramConfig back;
  ASSERT_TRUE(Parse(bytes, &back));
  EXPECT_TRUE(back.has_gui_config());
  EXPECT_FALSE(back.has_proxy_config());
  EXPECT_FALSE(back.has_server_config());
}

TEST(AppConfigWire, DefaultsAreAbsentAndReadBackAsDefaults) {
  AppConfig::ProgramConfig config;
  auto* proxy = config.mutable_proxy_config()->add_proxies();
  proxy->set_port(0);
  proxy->set_name("");
  config.mutable_gui_config()->set_auto_start(false);
  const auto bytes = Serialize(config);
  // The list holds one empty element; the empty gui_config is present but empty.
  EXPECT_EQ(bytes, Bytes({0x0A, 0x02, 0x0A, 0x00, 0x12, 0x00}));

  AppConfig::ProgramConfig back;
  ASSERT_TRUE(Parse(bytes, &back));
  ASSERT_EQ(back.proxy_config().proxies_size(), 1);
  const auto& entry = back.proxy_config().proxies(0);
  EXPECT_EQ(entry.port(), 0u);
  EXPECT_EQ(entry.name(), "");
  // An unset oneof reads as SETTINGS_NOT_SET, and its accessors return default instances, so the
  // password is empty rather than an error.
  EXPECT_EQ(entry.settings_case(), AppConfig::Proxy::SETTINGS_NOT_SET);
  EXPECT_EQ(entry.shadowsocks().password(), "");
  EXPECT_FALSE(back.gui_config().auto_start());
  // An absent running_index reads back as 0, not as the -1 written in the earlier test.
  EXPECT_EQ(back.gui_config().running_index(), 0);
}

TEST(AppConfigWire, ZeroBytesIsAnEmptyConfiguration) {
  AppConfig::ProgramConfig config;
  // Zero bytes make a valid message with every field absent.
  ASSERT_TRUE(Parse("", &config));
  EXPECT_EQ(config.proxy_config().proxies_size(), 0);
  EXPECT_FALSE(config.has_gui_config());
}

TEST(AppConfigWire, UnknownFieldsSurviveLoadAndSave) {
  // An entry carrying field 15 (varint 7), and a top-level field 9 (string "zz").
  const std::string bytes =
      Bytes({0x0A, 0x07, 0x0A, 0x05, 0x0A, 0x01, 0x62, 0x78, 0x07, 0x4A, 0x02, 0x7A, 0x7A});
  AppConfig::ProgramConfig config;
  ASSERT_TRUE(Parse(bytes, &config));
  ASSERT_EQ(config.proxy_config().proxies_size(), 1);
  EXPECT_EQ(config.proxy_config().proxies(0).name(), "b");
  // Fields the schema does not know are kept on parse and written back on save, so this input
  // round-trips byte for byte.
  EXPECT_EQ(Serialize(config), bytes);
}

struct BadFile {
  const char* what;
  std::string bytes;
};

class AppConfigBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(AppConfigBadFile, FailsToParseAsAWhole) {
  AppConfig::ProgramConfig config;
  // One bad field fails the whole parse; on failure, the case's text says which field it was.
  EXPECT_FALSE(Parse(GetParam().bytes, &config)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigBadFile,
    ::testing::Values(
        // Entry name is the lone byte C3.
        BadFile{"non-UTF-8 name", Bytes({0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xC3})},
        // Shadowsocks cipher is C3.
        BadFile{"non-UTF-8 cipher", Bytes({0x0A, 0x07, 0x0A, 0x05, 0x2A, 0x03, 0x12, 0x01, 0xC3})},
        // rule_file_path is C3.
        BadFile{"non-UTF-8 rule file", Bytes({0x1A, 0x03, 0x0A, 0x01, 0xC3})},
        // The trojan example cut off inside its entry.
        BadFile{"cut inside an entry", Bytes({0x0A, 0x12, 0x0A, 0x10, 0x0A, 0x01, 0x61, 0x12, 0x06, 0x74})},
        BadFile{"broken varint", Bytes({0x12, 0x02, 0x20, 0xFF})},
        BadFile{"invalid tag", Bytes({0x00, 0x01})}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(AppConfigWire, SettingShadowsocksDiscardsTrojan) {
  AppConfig::Proxy proxy;
  proxy.mutable_trojan()->set_password("t");
  proxy.mutable_shadowsocks()->set_cipher("aes-128-gcm");
  EXPECT_EQ(proxy.settings_case(), AppConfig::Proxy::kShadowsocks);
  EXPECT_FALSE(proxy.has_trojan());
  EXPECT_EQ(proxy.trojan().password(), "");

  std::string bytes;
  ASSERT_TRUE(proxy.SerializeToString(&bytes));
  // The cipher holds no 't', so any 't' on the wire would have come from the discarded password.
  EXPECT_EQ(bytes.find('t'), std::string::npos) << "no trojan password left on the wire";
}

}  // namespace
