#!/usr/bin/env bash
# Boots a test systemd and records what systemctl prints for the commands the agent runs, into
# OUT_DIR/<case>.{cmd,out,err,rc} (default tests/data/systemd), for the unit tests that replay them.
#   tests/systemd/record-outputs.sh [OUT_DIR]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here/../data/systemd}
mkdir -p "$out"
env_lines=$("$here/start-test-systemd.sh") || exit 1
eval "$env_lines"
trap '"$here/stop-test-systemd.sh" "$TAMRO_TEST_SYSTEMD_STATE"' EXIT
export PATH="$TAMRO_TEST_SYSTEMD_BIN:$PATH"

record() {  # case command...
  local name=$1
  shift
  printf '%s\n' "$*" > "$out/$name.cmd"
  "$@" > "$out/$name.out" 2> "$out/$name.err"
  echo $? > "$out/$name.rc"
}
# As an unprivileged user inside the test system; NOBUS=1 also points it at a bus that does not exist.
as_nobody() {
  env TAMRO_TEST_SYSTEMD_UID=65534 ${NOBUS:+DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent} "$@"
}
properties=(--property=LoadState --property=ActiveState --property=SubState --property=UnitFileState
            --property=MainPID --property=ExecMainPID)
show() { record "show.$1" systemctl show "${properties[@]}" --no-pager -- "$1"; }
# Several units in one call, as the service checks read them.
show_units() {
  local name=$1
  shift
  record "show-units.$name" systemctl show --property=Id --property=Names "${properties[@]}" --no-pager -- "$@"
}

record running.is-system-running systemctl is-system-running
record running.failed systemctl --failed --plain --no-legend
for unit in ssh systemd-journald cron rsyslog sshd systemd-resolved NetworkManager firewalld \
            tamro-extra-ok tamro-extra-inactive tamro-extra-masked tamro-extra-missing; do
  show "$unit"
done
record status.cron systemctl status --no-pager -l -- cron
record status.root-mount-without-separator systemctl status --no-pager -l -.mount
NOBUS=1 record nobus.is-system-running as_nobody systemctl is-system-running
NOBUS=1 record nobus.failed as_nobody systemctl --failed --plain --no-legend

systemctl start tamro-fail.service nginx-tamro-test.service 2>/dev/null
record degraded.is-system-running systemctl is-system-running
record degraded.failed systemctl --failed --plain --no-legend
show tamro-fail
show_units debian ssh systemd-journald cron sshd systemd-resolved NetworkManager \
  tamro-extra-ok tamro-extra-inactive tamro-extra-masked tamro-extra-missing tamro-fail
show_units glob 'cron*' ssh             # a glob's units come after the plain names
show_units alias dbus-org.freedesktop.timesync1 cron
show_units escaped 'foo bar' cron       # a name systemd escapes: its block names "foo\x20bar.service"
show_units failing cron 'foo@'          # a template without instance ends the call half way
record status.tamro-fail systemctl status --no-pager -l -- tamro-fail.service
record status.nginx-tamro-test systemctl status --no-pager -l -- nginx-tamro-test.service
record refused.reset-failed as_nobody systemctl reset-failed
record degraded.reset-failed systemctl reset-failed
record after-reset.is-system-running systemctl is-system-running
echo "record-outputs: $(ls "$out"/*.cmd | wc -l) cases in $out" >&2
