// The engine's documents, as a real engine wrote them (tests/data/docker), decoded into the
// records; and the texts the Docker checks share.
#include "docker/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "docker/text.h"

namespace tamro::docker {
namespace {

// Reads a recorded document from the test data directory. If the file is missing or does not
// parse, the test is marked failed, and value_or returns a default Json instead of throwing, so
// the caller's decode assertion reports the failure.
core::Json fixture(const std::string& name) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/docker/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = core::parse_json(ss.str());
  EXPECT_TRUE(j.has_value()) << name;
  return j.value_or(core::Json());
}

TEST(DockerRecords, RealEngineDocuments) {
  dockerVersion v;
  // The ASSERT stops the test before the fields of a failed decode are read.
  ASSERT_TRUE(decode(fixture("version.json"), v).has_value());
  EXPECT_EQ(v.Version, "20.10.24+dfsg1");
  EXPECT_EQ(v.ApiVersion, "1.41");
  EXPECT_EQ(v.Os, "linux");
  EXPECT_EQ(v.Arch, "amd64");
  // The kernel version is only checked to be present.
  EXPECT_FALSE(v.KernelVersion.empty());

  dockerInfo info;
  ASSERT_TRUE(decode(fixture("info.json"), info).has_value());
  EXPECT_EQ(info.ServerVersion, "20.10.24+dfsg1");
  EXPECT_EQ(info.Driver, "overlay2");
  EXPECT_EQ(info.LoggingDriver, "json-file");
  EXPECT_EQ(info.CgroupDriver, "cgroupfs");
  EXPECT_EQ(info.DockerRootDir, "/var/lib/docker");
  EXPECT_EQ(info.Swarm.LocalNodeState, "active");
  EXPECT_TRUE(info.Swarm.ControlAvailable);
  EXPECT_EQ(info.Swarm.NodeAddr, "127.0.0.1");
  EXPECT_FALSE(info.Swarm.NodeID.empty());

  dockerDF df;
  ASSERT_TRUE(decode(fixture("system_df.json"), df).has_value());
  EXPECT_EQ(df.LayersSize, 1982319);
  ASSERT_EQ(df.Images.size(), 1u);
  EXPECT_EQ(df.Images[0].RepoTags, std::vector<std::string>{"tamro-testbox:1"});
  EXPECT_EQ(df.Images[0].Containers, 2);
  ASSERT_EQ(df.Volumes.size(), 2u);
  // Labels stays Json: an object of strings for the first volume and null for the second.
  EXPECT_EQ(df.Volumes[0].Labels, core::Json({{"tamro.cleanup", "true"}}));
  EXPECT_TRUE(df.Volumes[1].Labels.is_null());
  EXPECT_EQ(df.Volumes[0].UsageData.RefCount, 1);
  ASSERT_EQ(df.Containers.size(), 2u);
  ASSERT_EQ(df.Containers[1].Mounts.size(), 1u);
  EXPECT_EQ(df.Containers[1].Mounts[0].Type, "volume");
  EXPECT_EQ(df.Containers[1].Mounts[0].Name, "dk-capture-used");
  EXPECT_TRUE(df.BuildCache.empty());

  std::vector<dockerContainer> list;
  ASSERT_TRUE(decode(fixture("containers_json_all_1.json"), list).has_value());
  ASSERT_EQ(list.size(), 2u);
  // value() returns "" when the label is absent, so a missing label fails the comparison instead
  // of throwing.
  EXPECT_EQ(list[0].Labels.value("com.docker.swarm.service.name", ""), "dk-capture-svc");
  // Container names keep the leading slash the engine writes.
  EXPECT_EQ(list[1].Names, std::vector<std::string>{"/dk-capture-c"});
}

// Missing or null keys leave zero values; a key of another type is an error naming it.
TEST(DockerRecords, LenientKeysStrictTypes) {
  struct Case {
    const char* doc;
    const char* error;  // "" when it decodes
  };
  // A top-level null decodes like {}, and unknown keys are ignored. Errors name the record and key
  // with a Go-style type. A number's value appears only when a key and type are named (1.5, 1),
  // while strings, objects, arrays and bools appear without their value.
  const Case cases[] = {
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"Images":null,"Volumes":[],"LayersSize":null,"Unknown":{"x":[1]}})", ""},
      {R"({"LayersSize":"12"})", "json: cannot unmarshal string into dockerDF.LayersSize of type int64"},
      {R"({"LayersSize":1.5})", "json: cannot unmarshal number 1.5 into dockerDF.LayersSize of type int64"},
      {R"({"Images":{}})", "json: cannot unmarshal object into []dockerImage"},
      {R"({"Images":[{"RepoTags":"a:b"}]})", "json: cannot unmarshal string into dockerImage.RepoTags of type []string"},
      {R"({"Volumes":[{"Labels":{"a":1}}]})", "json: cannot unmarshal number 1 into dockerVolume.Labels of type string"},
      {R"({"Volumes":[{"UsageData":[]}]})", "json: cannot unmarshal array into dockerVolumeUsage"},
      {R"({"Containers":[{"Mounts":[{"Name":false}]}]})", "json: cannot unmarshal bool into dockerMount.Name of type string"},
      {R"([])", "json: cannot unmarshal array into dockerDF"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so fields from an earlier case cannot leak in.
    dockerDF df;
    auto st = decode(core::parse_json(c.doc).value(), df);
    // Checking the first character tells a success case ("") from an error case.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.has_value()) << c.doc << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.doc;
      EXPECT_EQ(st.error().message(), c.error) << c.doc;
    }
  }
}

TEST(DockerText, HumanBytes) {
  // Values below 1024 print as whole bytes, and negatives print as "0 B". From 1024 upward, each
  // unit divides by 1024 and prints one decimal, stopping at TB: 1536*1024 is 1.5 MB, 1610612736
  // is 1.5 GB, and 2048<<40 stays "2048.0 TB".
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},         {-5, "0 B"},        {1, "1 B"},
      {512, "512 B"},     {1023, "1023 B"},   {1024, "1.0 KB"},
      {1536 * 1024, "1.5 MB"}, {1610612736, "1.5 GB"}, {int64_t{1} << 40, "1.0 TB"},
      {int64_t{2048} << 40, "2048.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(DockerText, ContainsStringFoldsCaseSimply) {
  // The list holds padded ASCII, Greek capitals, a German sharp s, bytes that are not valid UTF-8,
  // and a word that starts with KELVIN SIGN.
  const std::vector<std::string> list = {" Node-A ", "ΣΟΦΙΑ", "straße", "\xff\xfe", "\u212Aelvin"};
  EXPECT_TRUE(containsString(list, "node-a"));
  // Both the needle and each element are trimmed and case-folded before they are compared.
  EXPECT_TRUE(containsString(list, "  NODE-a\t"));
  EXPECT_TRUE(containsString(list, "σοφια"));
  EXPECT_TRUE(containsString(list, "ΣΟΦΙΑ"));
  // Folding does not map a Latin letter to a Greek one, so mixed scripts never match.
  EXPECT_TRUE(containsString(list, "σοφιa") == false);  // a Latin a is not an alpha
  EXPECT_TRUE(containsString(list, "kelvin"));           // KELVIN SIGN folds to k
  EXPECT_TRUE(containsString(list, "STRAẞE"));          // capital sharp s folds to ß
  // Only one-to-one folding applies; ß never expands to "ss".
  EXPECT_FALSE(containsString(list, "STRASSE"));        // full folding only
  // Bytes that are not valid UTF-8 are compared as they are, and their order matters.
  EXPECT_TRUE(containsString(list, "\xff\xfe"));
  EXPECT_FALSE(containsString(list, "\xfe\xff"));
  // Elements must match whole; a prefix is not a match.
  EXPECT_FALSE(containsString(list, "node"));
  // An empty list never matches, even the empty needle, while a blank element trims to empty and
  // does match it.
  EXPECT_FALSE(containsString({}, ""));
  EXPECT_TRUE(containsString({"  "}, ""));
}

TEST(DockerText, FirstNonEmpty) {
  // Entries that are only whitespace are skipped, and the chosen entry comes back untrimmed. When
  // every entry is blank, the result is "".
  EXPECT_EQ(firstNonEmpty({"  ", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
}

}  // namespace
}  // namespace tamro::docker
