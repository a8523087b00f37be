#include "discovery/evidence_redaction.h"

#include <gtest/gtest.h>

namespace tamro::discovery {
namespace {

TEST(EvidenceRedaction, EveryFreeTextValueOfADetection) {
  DiscoveredService d;
  d.Process = ProcessRef{1, "app", "app --requirepass one PASSWORD=two --dsn postgres://u:three@127.0.0.1/db "
                                   "--access-key nine user:ten@127.0.0.1 --url=http://u:pw8/pw9@h/ "
                                   "--authorization-mode=Webhook --auth-token-webhook --config=/x"};
  d.Endpoints = {"http://admin:four@127.0.0.1:8404/stats"};
  d.Sockets = {"/run/token=five.sock"};
  d.ConfigFiles = {{"/etc/app/secret: six", 1, {}}};
  d.SystemdUnit = "app.service";
  d.Evidence = Json{{"confidence", 40}, {"modules", {"api_key=seven"}}};
  redactEvidence(d, core::Redactor(true));
  const std::string all = d.Process->Cmdline + d.Endpoints[0] + d.Sockets[0] + d.ConfigFiles[0].Path +
                          d.Evidence.dump();
  for (const char* secret : {"one", "two", "three", "four", "five", "six", "seven", "nine", "ten", "pw8", "pw9"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  EXPECT_EQ(d.Endpoints[0], "http://admin:[REDACTED]@127.0.0.1:8404/stats");
  // Precise: other options stay as they were.
  EXPECT_NE(d.Process->Cmdline.find(" --authorization-mode=Webhook --auth-token-webhook --config=/x"), std::string::npos)
      << d.Process->Cmdline;
  EXPECT_EQ(d.SystemdUnit, "app.service");
  EXPECT_EQ(d.Evidence["confidence"], 40);
}

}  // namespace
}  // namespace tamro::discovery
