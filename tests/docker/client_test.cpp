// The engine client over a real Unix socket, against a bare HTTP listener that writes exactly the
// answers a test needs (error bodies, cuts, hostile sizes).
#include "docker/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "docker/records.h"
#include "support/raw_http_server.h"

namespace tamro::docker {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::RawHttpServer;

// Builds a complete HTTP/1.1 response whose Content-Length is the body's byte count, so the client
// reads exactly the body and does not wait for the connection to close; for example, answer(404,
// "Not Found", "{}") sends a Content-Length of 2.
std::string answer(int code, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Gives each test a fresh private directory and a socket path inside it. Only a test creates the
// socket file, by binding a socket or starting a RawHttpServer, so the path starts out absent.
class DockerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six trailing X characters in place, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tamro-dk-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/docker.sock";
  }
  // remove_all also deletes the socket file inside the directory, so the next run cannot find a
  // stale socket.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, sock_;
};

TEST_F(DockerClient, RefusedOrMissingSocketIsTheTransportError) {
  // Nothing exists at the path, so connecting fails before any request is written.
  APIClient missing(sock_, 2s);
  auto ping = missing.Ping(Context::background());
  ASSERT_FALSE(ping.has_value());
  EXPECT_FALSE(ping.error().message().empty());
  // A transport failure must carry some message, but not the "returned" wording kept for answers
  // the engine actually sent.
  EXPECT_EQ(ping.error().message().find("docker ping returned"), std::string::npos);

  // A socket file that exists but nothing listens on: the connection is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding creates the socket file, but the socket never listens, so connecting to it is refused
  // instead of finding no file.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock_.c_str(), sock_.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  APIClient refused(sock_, 2s);
  auto r = refused.Get(Context::background(), "/version");
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message().empty());
  // A refused connection, like a missing socket, must not be worded as an answer to "docker get".
  EXPECT_EQ(r.error().message().find("docker get"), std::string::npos) << r.error().message();
}

// Non-2xx answers: the status line as the engine wrote it and the body, cut to its limit first and
// trimmed afterwards.
TEST_F(DockerClient, ErrorAnswersCarryStatusLineAndCutTrimmedBody) {
  // The body is 2040 'a', then 20 spaces, then 100 'b'. The expected text keeps exactly the 2040
  // letters, so the cut falls inside the run of spaces, trimming then removes the spaces, and the
  // 'b' tail never shows.
  const std::string longGet = std::string(2040, 'a') + std::string(20, ' ') + std::string(100, 'b');
  // The body is 1020 'p', ten newlines, then "tail". Only the 1020 letters survive, so the cut for
  // ping falls among the newlines, well below the cut for get.
  const std::string longPing = std::string(1020, 'p') + std::string(10, '\n') + "tail";
  // The matches include the space after the path so that, for example, "/info" cannot match a
  // longer path. Any request that matches nothing, here /system/df, gets the long 503 answer.
  RawHttpServer engine(sock_, [&](const std::string& req) -> std::string {
    if (req.starts_with("GET /_ping ")) return answer(500, "Whatever The Server Says", longPing);
    // The body has a leading newline and space and trailing newlines, and the expected message
    // drops all of them.
    if (req.starts_with("GET /networks/ingress ")) return answer(404, "Not Found", "\n {\"message\":\"network ingress not found\"}\n\n");
    // A body of only spaces trims to nothing, so the message ends in ": ".
    if (req.starts_with("GET /info ")) return answer(599, "Odd", "  ");
    return answer(503, "Service Unavailable", longGet);
  });
  APIClient client(sock_, 5s);

  auto ingress = client.Get(Context::background(), "/networks/ingress");
  ASSERT_FALSE(ingress.has_value());
  // The message is "docker get <path> returned <code> <reason>: <body>", with the reason phrase
  // copied from the status line.
  EXPECT_EQ(ingress.error().message(),
            "docker get /networks/ingress returned 404 Not Found: {\"message\":\"network ingress not found\"}");
  // The numeric status is also available apart from the text, for callers that branch on it.
  EXPECT_EQ(ingress.error().status_code(), 404);

  auto df = client.Get(Context::background(), "/system/df");
  ASSERT_FALSE(df.has_value());
  EXPECT_EQ(df.error().message(), "docker get /system/df returned 503 Service Unavailable: " + std::string(2040, 'a'));

  auto info = client.Get(Context::background(), "/info");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "docker get /info returned 599 Odd: ");

  auto ping = client.Ping(Context::background());
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().message(), "docker ping returned 500 Whatever The Server Says: " + std::string(1020, 'p'));
}

TEST_F(DockerClient, SuccessfulAnswers) {
  RawHttpServer engine(sock_, [](const std::string& req) -> std::string {
    // Ping must succeed on a 200 even when the body is something other than a bare "OK".
    if (req.starts_with("GET /_ping ")) return answer(200, "OK", "OK but with a body");
    // The unknown key "Extra" must be ignored when the body is decoded into dockerVersion.
    if (req.starts_with("GET /version ")) return answer(200, "OK", R"({"Version":"20.10.24","ApiVersion":"1.41","Extra":[1,2]})");
    // ControlAvailable is sent as a string although the record holds a bool.
    if (req.starts_with("GET /info ")) return answer(200, "OK", R"({"ServerVersion":"x", "Swarm": {"ControlAvailable": "yes"}})");
    // Every other path gets malformed JSON, which is what makes the container list fail.
    return answer(200, "OK", "{not json");
  });
  APIClient client(sock_, 5s);
  EXPECT_TRUE(client.Ping(Context::background()).has_value());

  dockerVersion v;
  auto st = Get(client, Context::background(), "/version", v);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(v.Version, "20.10.24");
  EXPECT_EQ(v.ApiVersion, "1.41");

  // A key of the wrong type fails the decoding; what came before it is kept.
  dockerInfo info;
  st = Get(client, Context::background(), "/info", info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into dockerSwarmInfo.ControlAvailable of type bool");
  // ServerVersion comes before Swarm in the document, so it is already set when the Swarm key
  // stops the decoding.
  EXPECT_EQ(info.ServerVersion, "x");

  std::vector<dockerContainer> list;
  EXPECT_FALSE(Get(client, Context::background(), "/containers/json?all=1", list).has_value());

  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The server recorded the four calls in order: ping, version, info, then the container list. The
  // query string reaches the request line unchanged.
  EXPECT_TRUE(reqs[3].starts_with("GET /containers/json?all=1 HTTP/1.1\r\n")) << reqs[3];
}

// Records are filled from what they read: the client keeps nothing else of the body, and its plain
// Get keeps everything.
TEST_F(DockerClient, AnswersKeepOnlyWhatRecordsRead) {
  // The handler ignores the request, so every call receives the same document.
  RawHttpServer engine(sock_, [](const std::string&) -> std::string {
    return answer(200, "OK", R"({"ServerVersion":"24.0","Plugins":{"Volume":["local"]},"Swarm":{"NodeID":"n1",)"
                             R"("RemoteManagers":[{"NodeID":"n1","Addr":"127.0.0.1:2377"}]}})");
  });
  APIClient client(sock_, 5s);
  auto kept = client.GetKept(Context::background(), "/info", dockerInfo::kKeys);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // GetKept keeps only keys listed in dockerInfo::kKeys: Plugins and Swarm.RemoteManagers are
  // dropped and Swarm.NodeID survives. The dump shows ServerVersion before Swarm.
  EXPECT_EQ(kept->dump(), R"({"ServerVersion":"24.0","Swarm":{"NodeID":"n1"}})");
  dockerInfo info;
  ASSERT_TRUE(Get(client, Context::background(), "/info", info).has_value());
  EXPECT_EQ(info.Swarm.NodeID, "n1");
  auto whole = client.Get(Context::background(), "/info");
  ASSERT_TRUE(whole.has_value());
  // Plain Get returns the whole document, including keys that no record reads.
  EXPECT_TRUE(whole->contains("Plugins"));
}

// An answer larger than the client keeps fails instead of growing memory without bound.
TEST_F(DockerClient, OversizedAnswerFails) {
  // The body is kMaxEngineAnswer spaces between two brackets, so it is two bytes over the limit
  // and still valid JSON; only its size can make it fail.
  const std::string huge = "[" + std::string(kMaxEngineAnswer, ' ') + "]";
  RawHttpServer engine(sock_, [&](const std::string&) { return answer(200, "OK", huge); });
  // The longer timeout leaves room to send the large body, so the size limit is what fails and not
  // the clock.
  APIClient client(sock_, 30s);
  auto r = client.Get(Context::background(), "/containers/json?all=1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "answer body exceeds " + std::to_string(kMaxEngineAnswer) + " bytes");
}

// socketPath trims whitespace and falls back to the default socket when nothing is left.
// requestTimeout turns zero and negative values into 10 seconds and reads positive values as
// seconds.
TEST(DockerClientSettings, SocketPathAndTimeout) {
  EXPECT_EQ(socketPath(""), "/var/run/docker.sock");
  EXPECT_EQ(socketPath(" \t"), "/var/run/docker.sock");
  EXPECT_EQ(socketPath(" /run/x.sock "), "/run/x.sock");
  EXPECT_EQ(requestTimeout(0), 10s);
  EXPECT_EQ(requestTimeout(-3), 10s);
  EXPECT_EQ(requestTimeout(4), 4s);
}

}  // namespace
}  // namespace tamro::docker
