#!/usr/bin/env bash
# Runs a command with a test systemd up: starts it, exports its TAMRO_TEST_SYSTEMD_* variables to the
# command, and stops it (by its recorded PIDs) when the command ends, whatever its status.
#   tests/systemd/with-test-systemd.sh make test
# The command's exit status is returned; a test systemd that cannot start fails the run (status 1).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
env_lines=$("$here/start-test-systemd.sh") || exit 1
eval "$env_lines"
trap '"$here/stop-test-systemd.sh" "$TAMRO_TEST_SYSTEMD_STATE"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$@"
