// The process entry: command line, configuration, token, the Runner, signals and exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamro::agent {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultConfigPath = "/etc/tamro-agent/config.yml";

struct TokenLookup {
  std::string token;
  std::string source;  // the variable's name, or "server.token"
};

// Candidates: the configured variable, TAMRO_AGENT_TOKEN, PEXIL_AGENT_TOKEN (empty and repeated
// names skipped), then the configured token. nullopt when there is none.
std::optional<TokenLookup> lookupAgentToken(std::string_view token_env, std::string_view configured_token);

struct CommandLine {
  std::string config = kDefaultConfigPath;
  bool once = false;
  bool test = false;
  bool version = false;
};

// Parses the options like the usual flag parser: "-config PATH", "--config=PATH", "-once", "-test",
// "-version", "-h". Returns the exit status to end with (0 after help, 2 after a malformed command line, with the
// usage printed to standard error) or nullopt to go on.
std::optional<int> parseCommandLine(const std::vector<std::string>& args, CommandLine& out);

int Main(int argc, char** argv);

}  // namespace tamro::agent
