// The engine client against the private test Docker Engine: the documents the collectors read
// decode from a real engine, and a client's requests share one connection.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "docker/client.h"
#include "docker/records.h"
#include "support/scratch.h"

namespace tamro::docker {
namespace {

using namespace std::chrono_literals;

using tamro::testing::env;

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(DockerEngine, RealDocumentsOverOneConnectionPerClient) {
  TAMRO_SKIP_UNLESS_PEER(tamro::testing::missingTestEngine());
  const std::string sock = env("TAMRO_TEST_DOCKER_SOCKET");
  const auto ctx = core::Context::background();
  // The first client in a process also sets up the transport's lasting state.
  ASSERT_TRUE(APIClient(sock, 10s).Ping(ctx).has_value());
  const size_t before = openDescriptors();
  {
    APIClient client(sock, 10s);
    ASSERT_TRUE(client.Ping(ctx).has_value());
    const size_t afterPing = openDescriptors();
    dockerVersion v;
    dockerInfo info;
    dockerDF df;
    std::vector<dockerContainer> containers;
    ASSERT_TRUE(Get(client, ctx, "/version", v).has_value());
    ASSERT_TRUE(Get(client, ctx, "/info", info).has_value());
    ASSERT_TRUE(Get(client, ctx, "/system/df", df).has_value());
    ASSERT_TRUE(Get(client, ctx, "/containers/json?all=1", containers).has_value());
    EXPECT_FALSE(v.ApiVersion.empty());
    EXPECT_EQ(info.ServerVersion, v.Version);
    EXPECT_EQ(info.Swarm.LocalNodeState, "active");
    EXPECT_FALSE(df.Images.empty());
    // Five requests, one connection.
    EXPECT_EQ(openDescriptors(), afterPing);
    auto missing = client.Get(ctx, "/networks/tamro-dk-no-such-network");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "docker get /networks/tamro-dk-no-such-network returned 404 Not Found: "
              "{\"message\":\"network tamro-dk-no-such-network not found\"}");
  }
  // Dropping the client closes its connection.
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tamro::docker
