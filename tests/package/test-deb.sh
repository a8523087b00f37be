#!/usr/bin/env bash
# The Debian package, end to end: builds it (make deb) unless a .deb is given, checks its metadata,
# contents and lintian, then installs it for real inside a private test systemd (tests/systemd: an
# overlay of / whose writes land in a tmpfs, a network namespace with only lo) and runs it there:
# start against a loopback recorder, registration and heartbeats with the token from
# /etc/default/tamro-agent, stop with status 0, systemd-analyze verify and security, what the
# sandbox lets through (ping, reset-failed, journal vacuum, container log truncation, other users'
# files and sockets), an upgrade that keeps the edited configuration, remove and purge.
#
#   tests/package/test-deb.sh [DEB]
#
# The package is never installed on this machine itself. Lines starting with "measure:" are the
# figures (sizes, exposure score, time from start to the first heartbeat).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(cd "$here/../.." && pwd)

# Run inside a test systemd of our own unless one is named (tests/systemd/with-test-systemd.sh).
if [ -z "${TAMRO_TEST_SYSTEMD_PID:-}" ] && [ "$(id -u)" -eq 0 ] && [ -z "${TAMRO_DEB_TEST_INNER:-}" ]; then
  TAMRO_DEB_TEST_INNER=1 exec "$root_dir/tests/systemd/with-test-systemd.sh" "$0" "$@"
fi

failures=0
say() { echo "test-deb: $*"; }
ok() { say "ok   $*"; }
bad() { say "FAIL $*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

deb=${1:-}
if [ -z "$deb" ]; then
  make -C "$root_dir" deb >&2
  deb=$(ls -t "$root_dir"/build-deb/tamro-agent_*.deb | head -n1)
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
say "package $deb"
work=$(mktemp -d -t tamro-deb-test.XXXXXX)
recorder_pid=
cleanup() {
  # A killed recorder's status must not become the run's (errexit holds in traps too).
  if [ -n "$recorder_pid" ]; then kill "$recorder_pid" 2>/dev/null || true; wait "$recorder_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

## Metadata, contents, lintian (no install needed).
field() { dpkg-deb --field "$deb" "$1"; }
check "Depends computed from the shared libraries (libcurl, yaml-cpp, re2, fmt, libcrypto)" \
  bash -c '[[ "$1" == *libcurl4* && "$1" == *libyaml-cpp* && "$1" == *libre2* && "$1" == *libfmt* && "$1" == *libssl* ]]' _ "$(field Depends)"
for f in Package Version Architecture Maintainer Section Priority Description Installed-Size; do
  check "control field $f" test -n "$(field "$f")"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles > "$work/conffiles"
check "conffiles: the configuration and the token file" \
  diff <(sort "$work/conffiles") <(printf '%s\n' /etc/default/tamro-agent /etc/tamro-agent/config.yml)
dpkg-deb --contents "$deb" > "$work/contents"
has() {  # mode, path
  awk -v m="$1" -v p="./$2" '$1 == m && $2 == "root/root" && ($NF == p || $NF == p "/") {found = 1} END {exit !found}' "$work/contents"
}
check "/usr/bin/tamro-agent 0755" has -rwxr-xr-x usr/bin/tamro-agent
check "/etc/tamro-agent/config.yml 0600" has -rw------- etc/tamro-agent/config.yml
check "/etc/default/tamro-agent 0600" has -rw------- etc/default/tamro-agent
check "/var/lib/tamro-agent 0750" has drwxr-x--- var/lib/tamro-agent
check "the systemd unit" has -rw-r--r-- lib/systemd/system/tamro-agent.service
check "copyright, changelog and manual page" bash -c 'grep -q "usr/share/doc/tamro-agent/copyright$" "$1" &&
  grep -q "usr/share/doc/tamro-agent/changelog" "$1" && grep -q "usr/share/man/man8/tamro-agent.8.gz$" "$1"' _ "$work/contents"
# The package's directories are the ones the example configuration writes to.
for p in $(grep -oE '/var/lib/tamro-agent[^ ]*' "$root_dir/packaging/config.example.yml" | sort -u); do
  check "example path $p lies in the state directory" bash -c '[[ "$1" == /var/lib/tamro-agent/* ]]' _ "$p"
done
mkdir -p "$work/data"
dpkg-deb --extract "$deb" "$work/data"
check "the binary is stripped" bash -c '! readelf -S "$1" | grep -q "\.symtab"' _ "$work/data/usr/bin/tamro-agent"
check "config.yml is packaging/config.example.yml" cmp -s "$work/data/etc/tamro-agent/config.yml" "$root_dir/packaging/config.example.yml"
if command -v lintian >/dev/null; then
  if lintian --fail-on error,warning "$deb" > "$work/lintian" 2>&1; then
    ok "lintian: no errors or warnings"
  else
    bad "lintian"
  fi
  sed 's/^/  lintian: /' "$work/lintian"
else
  say "skip lintian (not installed: scripts/setup installs it)"
fi
say "measure: package size $(stat -c %s "$deb") bytes, installed size $(field Installed-Size) KiB," \
  "stripped binary $(stat -c %s "$work/data/usr/bin/tamro-agent") bytes"

## Inside the test systemd.
if [ -z "${TAMRO_TEST_SYSTEMD_PID:-}" ]; then
  say "skip the install in a test systemd: none running (needs root)"
  [ "$failures" -eq 0 ] || { say "$failures failure(s)"; exit 1; }
  exit 0
fi
pid=$TAMRO_TEST_SYSTEMD_PID
troot=/proc/$pid/root
# Everything below writes into $troot: it must be a test systemd's own root, never this machine's.
if [ "$pid" = 1 ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != systemd ] ||
   [ "$(stat -L -c %d:%i "$troot")" = "$(stat -L -c %d:%i /)" ]; then
  say "TAMRO_TEST_SYSTEMD_PID=$pid is not a test systemd with a root of its own; refusing"
  exit 1
fi
inside() {  # command... : run inside the test systemd with a clean environment
  nsenter -t "$pid" -m -u -i -n -p -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive setpriv --pdeathsig TERM -- "$@"
}
unit_value() { inside systemctl show -p "$1" --value tamro-agent.service; }
# This image's policy-rc.d forbids service (re)starts from maintainer scripts; the test root is a
# throw-away overlay, so it goes there to let the upgrade's restart run as on a normal host.
rm -f "$troot/usr/sbin/policy-rc.d"
# A fresh host: no state directory left by an agent that ran on the machine beneath the overlay.
rm -rf "$troot/var/lib/tamro-agent"

# The loopback backend lives in the test systemd's network namespace.
nsenter -t "$pid" -n -- python3 "$here/recorder.py" "$work/port" "$work/requests" &
recorder_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
touch "$work/requests"
say "recorder on 127.0.0.1:$port (inside the test systemd)"

cp "$deb" "$troot/tmp/tamro-agent.deb"
check "dpkg -i inside the test systemd" inside dpkg -i /tmp/tamro-agent.deb
check "not enabled or started by the install" \
  test "$(unit_value UnitFileState)/$(unit_value ActiveState)" = disabled/inactive
check "/etc/default/tamro-agent installed 0600" test "$(stat -c %a "$troot/etc/default/tamro-agent")" = 600
check "/var/lib/tamro-agent installed 0750" test "$(stat -c %a "$troot/var/lib/tamro-agent")" = 750

# The operator's edits: a loopback backend, the network probe on 127.0.0.1, discovery off (nothing
# of the test root's host is scanned), and the token in the environment file.
cat > "$troot/etc/tamro-agent/config.yml" <<EOF
agent:
  server_url: http://127.0.0.1:$port
  project: PackageTest
  interval_seconds: 2
discovery:
  enabled: false
collectors:
  network_probe:
    enabled: "true"
    target_mode: manual
    target_ip: 127.0.0.1
EOF
printf 'TAMRO_AGENT_TOKEN=package-test-token\n' > "$troot/etc/default/tamro-agent"
md5_config=$(md5sum < "$troot/etc/tamro-agent/config.yml")

verify_out=$(inside systemd-analyze verify /lib/systemd/system/tamro-agent.service 2>&1) && verify_rc=0 || verify_rc=$?
check "systemd-analyze verify" test "$verify_rc" -eq 0 -a -z "$(grep tamro-agent <<< "$verify_out" || true)"
[ -z "$verify_out" ] || sed 's/^/  verify: /' <<< "$verify_out"
inside systemd-analyze security --no-pager tamro-agent.service > "$work/security" 2>&1 || true
score=$(grep -oE 'Overall exposure level for tamro-agent.service: [0-9.]+' "$work/security" | grep -oE '[0-9.]+$' || true)
say "measure: systemd-analyze security exposure $score"
check "exposure score below 5" awk -v s="${score:-99}" 'BEGIN {exit !(s < 5)}'

count() { grep -c " $1 " "$work/requests" || true; }
started_ns=$(date +%s%N)
check "systemctl start tamro-agent" inside systemctl start tamro-agent.service
for _ in $(seq 300); do [ "$(count /api/v1/agents/heartbeat)" -ge 2 ] && break; sleep 0.1; done
first_hb=$(awk '$3 == "/api/v1/agents/heartbeat" {print $1; exit}' "$work/requests")
first_reg=$(awk '$3 == "/api/v1/agents/register" {print $1; exit}' "$work/requests")
check "the backend received the registration" test "$(count /api/v1/agents/register)" -ge 1
check "the backend received two heartbeats" test "$(count /api/v1/agents/heartbeat)" -ge 2
check "every request carried the token of /etc/default/tamro-agent" \
  awk '$4 != "Bearer_package-test-token" {exit 1}' "$work/requests"
[ -n "$first_hb" ] && [ -n "$first_reg" ] &&
  say "measure: systemctl start to registration $(( (first_reg - started_ns) / 1000000 )) ms," \
    "to first heartbeat $(( (first_hb - started_ns) / 1000000 )) ms"
check "running" test "$(unit_value ActiveState)" = active
inside journalctl -u tamro-agent.service --no-pager -o cat > "$work/journal" 2>&1 || true
check "journal: tamro_agent_started" grep -q '"message":"tamro_agent_started"' "$work/journal"
check "state directory still 0750 while running" test "$(stat -c %a "$troot/var/lib/tamro-agent")" = 750

# The sandbox, probed with the unit's own [Service] settings in a transient unit.
props=()
while IFS= read -r line; do props+=(-p "$line"); done < <(
  sed -n '/^\[Service\]/,/^\[/p' "$troot/lib/systemd/system/tamro-agent.service" | grep -E '^[A-Za-z]+=' |
    grep -vE '^(Type|ExecStart|ExecReload|Restart|RestartSec|EnvironmentFile)=')
sandboxed() { inside systemd-run --quiet --wait --pipe --collect "${props[@]}" -- "$@"; }
quiet() { "$@" > /dev/null 2>&1; }
fails() { ! "$@" > /dev/null 2>&1; }
check "sandbox: ping 127.0.0.1 (CAP_NET_RAW)" quiet sandboxed ping -c 1 -W 2 127.0.0.1
inside systemctl start tamro-fail.service 2>/dev/null || true
check "test system degraded by a failed unit" test "$(inside systemctl is-system-running || true)" = degraded
check "sandbox: systemctl reset-failed" sandboxed systemctl reset-failed
check "system running again after the sandboxed reset-failed" test "$(inside systemctl is-system-running || true)" = running
check "sandbox: journalctl --vacuum-size" quiet sandboxed journalctl --vacuum-size=1G
mkdir -p "$troot/var/lib/docker/containers/c0ffee"
head -c 4096 /dev/zero > "$troot/var/lib/docker/containers/c0ffee/c0ffee-json.log"
check "sandbox: truncate a container log file" sandboxed truncate -s 0 /var/lib/docker/containers/c0ffee/c0ffee-json.log
check "container log file emptied" test "$(stat -c %s "$troot/var/lib/docker/containers/c0ffee/c0ffee-json.log")" -eq 0
check "sandbox: /etc is read-only" fails sandboxed touch /etc/tamro-agent/probe
printf 'secret line\n' > "$troot/var/log/tamro-probe.log"
chown 65534:65534 "$troot/var/log/tamro-probe.log"
chmod 0640 "$troot/var/log/tamro-probe.log"
check "sandbox: read another user's 0640 log file (CAP_DAC_READ_SEARCH)" quiet sandboxed cat /var/log/tamro-probe.log
inside systemd-run --quiet --unit tamro-probe-listener -p User=nobody -- \
  python3 -c 'import socket, time; s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); time.sleep(60)'
sleep 1
sandboxed ss -lntupH > "$work/ss" 2>&1 || true
check "sandbox: ss -p names another user's listener (CAP_SYS_PTRACE)" grep -q 'users:(("python3"' "$work/ss"
inside systemctl stop tamro-probe-listener.service 2>/dev/null || true
if inside sh -c 'command -v virsh' > /dev/null; then
  check "sandbox: virsh on libvirt's test driver" quiet sandboxed virsh -r -c test:///default list --all
fi
if inside sh -c 'command -v docker' > /dev/null; then
  # The docker CLI says the same inside the sandbox (no config-file warning from the hidden /root).
  inside docker -H unix:///run/tamro-no-engine.sock ps > "$work/docker-plain" 2>&1 || true
  sandboxed docker -H unix:///run/tamro-no-engine.sock ps > "$work/docker-sandboxed" 2>&1 || true
  check "sandbox: docker CLI output unchanged" cmp -s "$work/docker-plain" "$work/docker-sandboxed"
fi

# systemctl reload: SIGHUP reads the configuration again in the same process.
main_pid=$(unit_value MainPID)
check "systemctl reload" inside systemctl reload tamro-agent.service
for _ in $(seq 100); do
  inside journalctl -u tamro-agent.service --no-pager -o cat 2>/dev/null | grep -q '"message":"tamro_agent_config_reloaded"' && break
  sleep 0.1
done
inside journalctl -u tamro-agent.service --no-pager -o cat > "$work/journal" 2>&1 || true
check "journal: tamro_agent_config_reloaded" grep -q '"message":"tamro_agent_config_reloaded"' "$work/journal"
check "reloaded in place (same process, still active)" \
  test "$(unit_value MainPID)/$(unit_value ActiveState)" = "$main_pid/active"

check "systemctl stop" inside systemctl stop tamro-agent.service
check "stopped with status 0" test "$(unit_value ExecMainStatus)/$(unit_value Result)" = 0/success
inside journalctl -u tamro-agent.service --no-pager -o cat > "$work/journal" 2>&1 || true
check "journal: tamro_agent_shutdown" grep -q '"message":"tamro_agent_shutdown"' "$work/journal"

# Upgrade to a newer version of the same package while the agent runs: the edited configuration
# and token stay, the agent is restarted.
inside systemctl start tamro-agent.service
old_pid=$(unit_value MainPID)
mkdir -p "$work/bump"
dpkg-deb --raw-extract "$deb" "$work/bump/root"
version=$(field Version)
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$work/bump/root/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/bump/root" "$troot/tmp/tamro-agent-upgrade.deb" > /dev/null
check "dpkg -i of a newer version" inside dpkg -i /tmp/tamro-agent-upgrade.deb
check "installed version is the newer one" test "$(inside dpkg-query -W -f '${Version}' tamro-agent)" = "$version+upgrade1"
check "upgrade kept the edited config.yml" test "$(md5sum < "$troot/etc/tamro-agent/config.yml")" = "$md5_config"
check "upgrade kept the token file and its mode" \
  test "$(cat "$troot/etc/default/tamro-agent")/$(stat -c %a "$troot/etc/default/tamro-agent")" = "TAMRO_AGENT_TOKEN=package-test-token/600"
check "upgrade restarted the running agent" \
  test "$(unit_value ActiveState)" = active -a "$(unit_value MainPID)" != "$old_pid"

# Remove keeps configuration and state; purge takes them.
check "dpkg -r" inside dpkg -r tamro-agent
check "removed: stopped, binary gone" test "$(unit_value ActiveState)" = inactive -a ! -e "$troot/usr/bin/tamro-agent"
check "removed: configuration and state kept" test -f "$troot/etc/tamro-agent/config.yml" -a -d "$troot/var/lib/tamro-agent"
check "dpkg -P" inside dpkg -P tamro-agent
check "purged: /var/lib/tamro-agent gone" test ! -e "$troot/var/lib/tamro-agent"
check "purged: /etc/tamro-agent and /etc/default/tamro-agent gone" \
  test ! -e "$troot/etc/tamro-agent" -a ! -e "$troot/etc/default/tamro-agent"

if [ "$failures" -ne 0 ]; then
  say "$failures failure(s); the agent's journal:"
  sed 's/^/  journal: /' "$work/journal" | tail -n 40
  exit 1
fi
say "all passed"
