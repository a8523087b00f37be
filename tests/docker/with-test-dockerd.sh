#!/usr/bin/env bash
# Runs a command with the private test Docker Engine up: starts it, exports its TAMRO_TEST_DOCKER_*
# variables to the command, and stops it when the command ends, whatever its status.
#   tests/docker/with-test-dockerd.sh make test
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
env_lines=$("$here/start-test-dockerd.sh") || exit 1
eval "$env_lines"
trap '"$here/stop-test-dockerd.sh" "$TAMRO_TEST_DOCKER_STATE"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$@"
