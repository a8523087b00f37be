// What -version prints: the agent's version and build, and the libraries it runs with.
#pragma once

#include <string>

namespace tamro::agent {

// One "name version" line each: the agent (with its build type), then the linked libraries (the
// versions loaded at run time where a library tells them, else those it was built against).
std::string versionText();

}  // namespace tamro::agent
