#include "core/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamro::core {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

TEST(SecretMask, URLCredentials) {
  const Cases cases = {
      {"http://monitor:pa55@127.0.0.1:8404/stats", "http://monitor:[REDACTED]@127.0.0.1:8404/stats"},
      // A password holding "@" or ":" is hidden whole.
      {"http://monitor:p@ss:w0rd@127.0.0.1/x", "http://monitor:[REDACTED]@127.0.0.1/x"},
      // ... and one holding "/", which ends the authority for a URL parser.
      {"http://monitor:pa/ss@127.0.0.1/x", "http://monitor:[REDACTED]@127.0.0.1/x"},
      {"redis://:se/cr/et@127.0.0.1:6379/0?x=1", "redis://:[REDACTED]@127.0.0.1:6379/0?x=1"},
      {"https://ghp_abcdef@example.test/repo", "https://[REDACTED]@example.test/repo"},
      {"--url=redis://:secret@127.0.0.1:6379/0 --other x", "--url=redis://:[REDACTED]@127.0.0.1:6379/0 --other x"},
      {"http://127.0.0.1/status?user=a@b", "http://127.0.0.1/status?user=a@b"},
      {"http://127.0.0.1:8080/status?user=a@b", "http://127.0.0.1:8080/status?user=a@b"},
      {"a http://u:p@h/ and b ftp://v:q@i", "a http://u:[REDACTED]@h/ and b ftp://v:[REDACTED]@i"},
      {"http://127.0.0.1:8080/x http://u:p@h/", "http://127.0.0.1:8080/x http://u:[REDACTED]@h/"},
      {"no url here", "no url here"},
      {"://", "://"},
      {"x://@h", "x://@h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url_credentials(in), out) << in;
}

TEST(SecretMask, SecretNamesAreWholeWords) {
  for (const char* name : {"password", "requirepass", "masterauth", "DB_PASS", "REDIS_PASSWORD", "api-key", "apiKey",
                           "access_key_id", "aws-secret-access-key", "auth", "auth-token", "client.secret",
                           "keyStorePassword", "Dspring.datasource.password", "PGPASSWORD", "setcookie",
                           "authentication-token-webhook", "X-Api-Key"})
    EXPECT_TRUE(secret_name(name)) << name;
  for (const char* name : {"authorization-mode", "authentication", "tokenizer", "bypass", "passenger", "keyboard",
                           "author", "config", "password-file", "tls-private-key-file", "secret_dir", "api", "key",
                           "monkey", "pwdx", ""})
    EXPECT_FALSE(secret_name(name)) << name;
}

TEST(SecretMask, CommandLines) {
  const Cases cases = {
      // Options and assignments with secret names.
      {"redis-server *:6379 --requirepass s3cret", "redis-server *:6379 --requirepass [REDACTED]"},
      {"redis-server --requirepass SECRET --password=SECRET2", "redis-server --requirepass [REDACTED] --password=[REDACTED]"},
      {"agent --token abc --port 1", "agent --token [REDACTED] --port 1"},
      {"agent --api-key=abc -v", "agent --api-key=[REDACTED] -v"},
      {"aws s3 ls --access-key AKIDEXAMPLE --secret-key x", "aws s3 ls --access-key [REDACTED] --secret-key [REDACTED]"},
      {"env DB_PASS=x REDIS_PASSWORD=y MODE=z", "env DB_PASS=[REDACTED] REDIS_PASSWORD=[REDACTED] MODE=z"},
      {"java -Dspring.datasource.password=pw -Djavax.net.ssl.keyStorePassword=ks -Dx=1 -jar a.jar",
       "java -Dspring.datasource.password=[REDACTED] -Djavax.net.ssl.keyStorePassword=[REDACTED] -Dx=1 -jar a.jar"},
      {"beam.smp -- -setcookie COOKIE -noshell", "beam.smp -- -setcookie [REDACTED] -noshell"},
      {"mysqld --auth-secret", "mysqld --auth-secret"},  // nothing follows
      // The next word only when it is a value, not another option.
      {"kubelet --authentication-token-webhook --config=/x", "kubelet --authentication-token-webhook --config=/x"},
      {"app --password -v", "app --password -v"},
      // Names are matched as whole words.
      {"kube-apiserver --authorization-mode=Webhook,RBAC --tokenizer x",
       "kube-apiserver --authorization-mode=Webhook,RBAC --tokenizer x"},
      {"app --password-file=/run/secrets/db --tls-private-key-file=/etc/k.pem",
       "app --password-file=/run/secrets/db --tls-private-key-file=/etc/k.pem"},
      // MySQL's, redis-cli's and sshpass's short password options.
      {"mysqld -pSECRET", "mysqld -p[REDACTED]"},
      {"/usr/bin/mysql -u root -p SECRET -h 127.0.0.1", "/usr/bin/mysql -u root -p [REDACTED] -h 127.0.0.1"},
      {"mariadb-dump -uroot -pS3 db", "mariadb-dump -uroot -p[REDACTED] db"},
      {"redis-cli -a SECRET ping", "redis-cli -a [REDACTED] ping"},
      {"sshpass -p SECRET ssh host", "sshpass -p [REDACTED] ssh host"},
      // Elsewhere -p and -a are something else.
      {"nginx -p /usr/local/nginx", "nginx -p /usr/local/nginx"},
      {"redis-server -a x", "redis-server -a x"},
      {"docker run -p 3306:3306 mysql", "docker run -p 3306:3306 mysql"},
      // Logins inside words: URLs, a bare user:pass@host, secret pairs in a list or query.
      {"app --dsn postgres://u:three@127.0.0.1/db", "app --dsn postgres://u:[REDACTED]@127.0.0.1/db"},
      {"app --dsn=root:secret@tcp(127.0.0.1:3306)/db", "app --dsn=root:[REDACTED]@tcp(127.0.0.1:3306)/db"},
      {"sync user:pass@host:/data", "sync user:[REDACTED]@host:/data"},
      {"app --url=http://u:pa/ss@h/x", "app --url=http://u:[REDACTED]@h/x"},
      {"mount -o rw,password=pw,uid=0 //srv/share /mnt", "mount -o rw,password=[REDACTED],uid=0 //srv/share /mnt"},
      {"app --hook=http://127.0.0.1/h?token=abc&x=1", "app --hook=http://127.0.0.1/h?token=[REDACTED]&x=1"},
      {"git clone git@github.com:org/repo.git", "git clone git@github.com:org/repo.git"},
      {"containerd-shim registry:5000/app@sha256:abcd", "containerd-shim registry:5000/app@sha256:abcd"},
      // Header words.
      {"curl -H Authorization: Bearer TOKEN http://127.0.0.1/", "curl -H Authorization: Bearer [REDACTED] http://127.0.0.1/"},
      {"curl -H Authorization: Basic dXNlcjpwYXNz", "curl -H Authorization: Basic [REDACTED]"},
      {"curl -H Proxy-Authorization: RAW -H X-Api-Key: K1", "curl -H Proxy-Authorization: [REDACTED] -H X-Api-Key: [REDACTED]"},
      {"curl -H Cookie: a=b; session=S x", "curl -H Cookie: a=[REDACTED]; session=[REDACTED] x"},
      // Nothing to hide.
      {"nginx: master process /usr/sbin/nginx -g daemon on;", "nginx: master process /usr/sbin/nginx -g daemon on;"},
      {"postgres: 16/main: checkpointer", "postgres: 16/main: checkpointer"},
      {"", ""},
      {"  a\tb  ", "  a\tb  "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_command_line(in), out) << in;
}

}  // namespace
}  // namespace tamro::core
