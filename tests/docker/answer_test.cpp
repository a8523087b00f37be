// Engine answers decoded into only what the records read: the same records as a whole-tree decode,
// without the keys no record reads, within a memory limit.
#include "docker/answer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "docker/records.h"
#include "docker/swarm_records.h"

namespace tamro::docker {
namespace {

using core::Context;
using core::Json;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAMRO_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every key of the kept tree is one the filter names, at every depth.
void expectOnlyKept(const Json& v, const KeyFilter* f, const std::string& where = "") {
  if (v.is_array()) {
    for (const auto& e : v) expectOnlyKept(e, f, where + "[]");
    return;
  }
  if (!v.is_object() || !f) return;
  for (const auto& [k, member] : v.items()) {
    const KeptKey* kept = nullptr;
    for (const auto& key : f->keys)
      if (key.key == k) kept = &key;
    ASSERT_NE(kept, nullptr) << where << "." << k << " is not read by any record";
    expectOnlyKept(member, kept->nested, where + "." + k);
  }
}

// Decodes `text` the whole-tree way and the kept way (from the text and from the parsed tree):
// the same record, or the same error.
template <class T>
void expectSameRecords(const std::string& text, const std::string& what) {
  SCOPED_TRACE(what);
  T whole{}, fromText{}, fromTree{};
  auto parsed = core::parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto wholeSt = decode(*parsed, whole);

  const KeyFilter& keys = [] {
    if constexpr (requires { T::value_type::kKeys; }) return std::cref(T::value_type::kKeys);
    else return std::cref(T::kKeys);
  }();
  auto keptText = decodeKept(text, &keys, Context::background());
  ASSERT_TRUE(keptText) << keptText.error().message();
  expectOnlyKept(*keptText, &keys);
  const auto textSt = decode(*keptText, fromText);
  auto keptTree = keepOnly(*parsed, &keys, Context::background());
  ASSERT_TRUE(keptTree) << keptTree.error().message();
  EXPECT_EQ(*keptTree, *keptText);
  const auto treeSt = decode(*keptTree, fromTree);

  EXPECT_EQ(wholeSt.has_value(), textSt.has_value());
  if (!wholeSt && !textSt) {
    EXPECT_EQ(wholeSt.error().message(), textSt.error().message());
  }
  EXPECT_TRUE(whole == fromText);
  EXPECT_TRUE(whole == fromTree);
}

// The real engine's answers (tests/data): every record the same, every unread key gone.
TEST(DockerAnswer, RealAnswersDecodeAsTheWholeTree) {
  expectSameRecords<dockerVersion>(fixture("docker/version.json"), "version");
  expectSameRecords<dockerInfo>(fixture("docker/info.json"), "info");
  expectSameRecords<dockerDF>(fixture("docker/system_df.json"), "system df");
  expectSameRecords<std::vector<dockerContainer>>(fixture("docker/containers_json_all_1.json"), "containers");
  expectSameRecords<dockerInfo>(fixture("swarm/info.json"), "swarm info");
  expectSameRecords<std::vector<dockerNode>>(fixture("swarm/nodes.json"), "nodes");
  expectSameRecords<std::vector<dockerService>>(fixture("swarm/services.json"), "services");
  expectSameRecords<std::vector<dockerTask>>(fixture("swarm/tasks.json"), "tasks");
  expectSameRecords<std::vector<dockerNetwork>>(fixture("swarm/networks.json"), "networks");
  expectSameRecords<dockerNetwork>(fixture("swarm/networks_ingress.json"), "ingress");
}

// Hostile and odd shapes: what a record reads is kept exactly as written (so types are still
// checked), duplicate keys keep their first place and last value, and null and absent stay apart.
TEST(DockerAnswer, KeptValuesAsWritten) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"wrong type kept", R"({"Swarm":{"ControlAvailable":"yes","Junk":1},"ServerVersion":"x"})"},
      {"nested wrong type", R"({"Images":[{"Id":"a","Size":"big"}],"Volumes":{}})"},
      {"duplicate keys", R"({"ServerVersion":"a","Driver":"d","ServerVersion":"b","Swarm":{"NodeID":"1"},"Swarm":{"NodeAddr":"2"}})"},
      {"nulls", R"({"Images":null,"Volumes":[null,{"Labels":null,"Name":null}],"LayersSize":null})"},
      {"unread containers of every kind", R"({"X":{"a":[1,{"b":[[],{}]}]},"Images":[{"Labels":{"k":"v"},"Id":"i","Extra":[{"Id":"no"}]}]})"},
      {"labels kept whole", R"({"Volumes":[{"Name":"v","Labels":{"b":"2","a":"1","a":"3"},"Options":{"x":"y"}}]})"},
      {"not an object", R"([1,2,3])"},
      {"scalar", R"("text")"},
  };
  for (const auto& c : cases) {
    expectSameRecords<dockerDF>(c.text, std::string(c.name) + " (df)");
    expectSameRecords<dockerInfo>(c.text, std::string(c.name) + " (info)");
  }
  auto kept = decodeKept(R"({"ServerVersion":"a","Driver":"d","ServerVersion":"b","Other":{"ServerVersion":"c"}})",
                         &dockerInfo::kKeys, Context::background());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"ServerVersion":"b","Driver":"d"})");
  // Without a filter everything is kept.
  auto all = decodeKept(R"({"a":[1,{"b":null}],"a":2,"c":"d"})", nullptr, Context::background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->dump(), R"({"a":2,"c":"d"})");
}

TEST(DockerAnswer, ErrorsOfTheWholeTreeDecode) {
  for (const std::string text : {"{not json", "", "[1,2", R"({"a":1} x)", "\"\\ud800\""}) {
    auto whole = core::parse_json(text);
    auto kept = decodeKept(text, &dockerDF::kKeys, Context::background());
    ASSERT_FALSE(kept.has_value()) << text;
    ASSERT_FALSE(whole.has_value()) << text;
    EXPECT_EQ(kept.error().message(), whole.error().message()) << text;
  }
  const std::string deep = std::string(core::kMaxJsonDepth + 1, '[') + std::string(core::kMaxJsonDepth + 1, ']');
  auto kept = decodeKept(deep, nullptr, Context::background());
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "json: nesting exceeds 100 levels");
}

// What is kept counts against a limit; what is passed over does not.
TEST(DockerAnswer, KeptPartIsBounded) {
  // Two million and a half tags of one byte: small as text, large as a tree of strings.
  std::string tags = R"({"Images":[{"Id":"i","RepoTags":[)";
  for (int i = 0; i < 2'500'000; ++i) tags += i ? ",\"a\"" : "\"a\"";
  tags += "]}]}";
  auto kept = decodeKept(tags, &dockerDF::kKeys, Context::background());
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(),
            "decode docker answer: kept part exceeds " + std::to_string(kMaxDecodedAnswer) + " bytes");
  // The same tags under a key no record reads cost nothing.
  std::string unread = tags;
  unread.replace(unread.find("RepoTags"), 8, "RepoXags");
  auto passed = decodeKept(unread, &dockerDF::kKeys, Context::background());
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(passed->dump(), R"({"Images":[{"Id":"i"}]})");
  // Many empty records cost their records' size: a list of them is bounded too.
  std::string empties = "[";
  for (int i = 0; i < 2'000'000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  auto nodes = decodeKept(empties, &dockerNode::kKeys, Context::background());
  ASSERT_FALSE(nodes.has_value());
  // A small limit refuses a small answer.
  EXPECT_FALSE(decodeKept(R"({"ServerVersion":"x"})", &dockerInfo::kKeys, Context::background(), 16).has_value());
}

TEST(DockerAnswer, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  std::string big = "[";
  for (int i = 0; i < 100'000; ++i) big += i ? ",1" : "1";
  big += "]";
  auto kept = decodeKept(big, nullptr, ctx);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "context canceled");
  EXPECT_FALSE(keepOnly(*core::parse_json(big), nullptr, ctx).has_value());
}

// A large /system/df (tens of thousands of images and containers, most of each record keys no
// record reads): decoded right, and only the read keys kept. Its memory figure is measured by
// bench/docker_df_memory.sh.
TEST(DockerAnswer, LargeSystemDF) {
  std::string text = R"({"LayersSize":123456789,"Images":[)";
  constexpr int kImages = 5'000, kContainers = 5'000;
  int64_t reclaimable = 0;
  for (int i = 0; i < kImages; ++i) {
    if (i) text += ',';
    const int containers = i % 3 == 0 ? 1 : 0;
    if (!containers) reclaimable += 1000 + i;
    text += R"({"Containers":)" + std::to_string(containers) + R"(,"Created":1700000000,"Id":"sha256:)" +
            std::string(56, 'a') + std::to_string(i) +
            R"(","Labels":{"org.opencontainers.image.source":"https://example.invalid/repo","maintainer":"someone"},)"
            R"("ParentId":"","RepoDigests":["repo@sha256:)" + std::string(64, 'b') + R"("],"RepoTags":["app:)" +
            std::to_string(i) + R"("],"SharedSize":0,"Size":)" + std::to_string(1000 + i) + R"(,"VirtualSize":0})";
  }
  text += R"(],"Containers":[)";
  for (int i = 0; i < kContainers; ++i) {
    if (i) text += ',';
    text += R"({"Id":")" + std::string(60, 'c') + std::to_string(i) + R"(","Names":["/c)" + std::to_string(i) +
            R"("],"Image":"app:1","ImageID":"sha256:x","Command":"/bin/sh -c 'sleep 1'","Created":1700000000,)"
            R"("Ports":[{"PrivatePort":80,"Type":"tcp"}],"SizeRw":0,"SizeRootFs":0,"Labels":{"a":"b"},)"
            R"("State":"running","Status":"Up","HostConfig":{"NetworkMode":"default"},)"
            R"("NetworkSettings":{"Networks":{"bridge":{"IPAMConfig":null,"Links":null,"Aliases":null,)"
            R"("NetworkID":")" + std::string(64, 'd') + R"(","EndpointID":"","Gateway":"","IPAddress":"",)"
            R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":""}}},)"
            R"("Mounts":[{"Type":"volume","Name":"v)" + std::to_string(i) +
            R"(","Source":"/var/lib/docker/volumes/v/_data","Destination":"/data","Driver":"local","Mode":"z",)"
            R"("RW":true,"Propagation":""}]})";
  }
  text += R"(],"Volumes":[],"BuildCache":[],"BuilderSize":42})";

  auto kept = decodeKept(text, &dockerDF::kKeys, Context::background());
  ASSERT_TRUE(kept) << kept.error().message();
  expectOnlyKept(*kept, &dockerDF::kKeys);
  // Unread keys are gone: the kept tree, written out, is well under half the answer.
  EXPECT_LT(kept->dump().size() * 2, text.size());
  dockerDF df;
  ASSERT_TRUE(decode(*kept, df));
  ASSERT_EQ(df.Images.size(), size_t{kImages});
  ASSERT_EQ(df.Containers.size(), size_t{kContainers});
  EXPECT_EQ(df.LayersSize, 123456789);
  EXPECT_EQ(df.BuilderSize, 42);
  int64_t sum = 0;
  for (const auto& img : df.Images)
    if (img.Containers == 0) sum += img.Size;
  EXPECT_EQ(sum, reclaimable);
  EXPECT_EQ(df.Images[7].RepoTags, std::vector<std::string>{"app:7"});
  EXPECT_EQ(df.Containers[5].Mounts.at(0).Name, "v5");
  EXPECT_EQ(df.Containers[5].Mounts.at(0).Source, "/var/lib/docker/volumes/v/_data");
  EXPECT_EQ(df.Containers[5].Labels, Json({{"a", "b"}}));
  // The same record as the whole-tree decode.
  dockerDF whole;
  ASSERT_TRUE(decode(*core::parse_json(text), whole));
  EXPECT_TRUE(whole == df);
}

}  // namespace
}  // namespace tamro::docker
