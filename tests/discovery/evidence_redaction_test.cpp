#include "discovery/evidence_redaction.h"

#include <gtest/gtest.h>

namespace tamro::discovery {
namespace {

TEST(EvidenceRedaction, URLCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://monitor:pa55@127.0.0.1:8404/stats", "http://monitor:[REDACTED]@127.0.0.1:8404/stats"},
      // A password holding "@" or ":" is hidden whole.
      {"http://monitor:p@ss:w0rd@127.0.0.1/x", "http://monitor:[REDACTED]@127.0.0.1/x"},
      {"https://ghp_abcdef@example.test/repo", "https://[REDACTED]@example.test/repo"},
      {"--url=redis://:secret@127.0.0.1:6379/0 --other x", "--url=redis://:[REDACTED]@127.0.0.1:6379/0 --other x"},
      {"http://127.0.0.1/status?user=a@b", "http://127.0.0.1/status?user=a@b"},
      {"a http://u:p@h/ and b ftp://v:q@i", "a http://u:[REDACTED]@h/ and b ftp://v:[REDACTED]@i"},
      {"no url here", "no url here"},
      {"://", "://"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskURLCredentials(in), out) << in;
}

TEST(EvidenceRedaction, CommandLineOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis-server *:6379 --requirepass s3cret", "redis-server *:6379 --requirepass [REDACTED]"},
      {"agent --token abc --port 1", "agent --token [REDACTED] --port 1"},
      {"agent --api-key=abc -v", "agent --api-key=[REDACTED] -v"},
      {"env DB_PASS=x REDIS_PASSWORD=y MODE=z", "env DB_PASS=[REDACTED] REDIS_PASSWORD=[REDACTED] MODE=z"},
      {"mysqld --auth-secret", "mysqld --auth-secret"},  // nothing follows
      {"nginx: master process /usr/sbin/nginx -g daemon on;", "nginx: master process /usr/sbin/nginx -g daemon on;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactCommandLine(in), out) << in;
}

TEST(EvidenceRedaction, EveryFreeTextValueOfADetection) {
  DiscoveredService d;
  d.Process = ProcessRef{1, "app", "app --requirepass one PASSWORD=two --dsn postgres://u:three@127.0.0.1/db"};
  d.Endpoints = {"http://admin:four@127.0.0.1:8404/stats"};
  d.Sockets = {"/run/token=five.sock"};
  d.ConfigFiles = {{"/etc/app/secret: six", 1, {}}};
  d.SystemdUnit = "app.service";
  d.Evidence = Json{{"confidence", 40}, {"modules", {"api_key=seven"}}};
  redactEvidence(d, logs::Redactor(true));
  const std::string all = d.Process->Cmdline + d.Endpoints[0] + d.Sockets[0] + d.ConfigFiles[0].Path +
                          d.Evidence.dump();
  for (const char* secret : {"one", "two", "three", "four", "five", "six", "seven"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  EXPECT_EQ(d.Endpoints[0], "http://admin:[REDACTED]@127.0.0.1:8404/stats");
  EXPECT_EQ(d.SystemdUnit, "app.service");
  EXPECT_EQ(d.Evidence["confidence"], 40);
}

}  // namespace
}  // namespace tamro::discovery
