#!/usr/bin/env bash
# PID 1 of the test systemd's fresh namespaces (started by start-test-systemd.sh through unshare):
# builds a throw-away root, an overlay of the host's / with a tmpfs upper layer, pivots into it and
# becomes systemd. Arguments: STATE_DIR UNITS_DIR.
set -euo pipefail
state=$1
units=$2
layer=$state/layer
root=$state/root

mount --make-rprivate /
mkdir -p "$layer" "$root"
mount -t tmpfs -o mode=755,size=512m tamro-layer "$layer"
mkdir -p "$layer/upper" "$layer/work"
mount -t overlay tamro-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"

# API file systems, as a container manager gives them. The kernel's own knobs (/proc/sys,
# /proc/sysrq-trigger) stay read-only so that nothing inside changes the host's kernel settings.
mount -t proc proc "$root/proc"
for knob in sys sysrq-trigger; do
  [ -e "$root/proc/$knob" ] || continue
  mount --bind "$root/proc/$knob" "$root/proc/$knob"
  mount -o remount,bind,ro "$root/proc/$knob"
done
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
# A /dev of its own: the host's devtmpfs must never be written from inside.
mount -t tmpfs -o mode=755,nosuid,size=16m tamro-dev "$root/dev"
for dev in null zero full random urandom tty; do
  touch "$root/dev/$dev"
  mount --bind "/dev/$dev" "$root/dev/$dev"
done
mkdir -p "$root/dev/pts" "$root/dev/shm" "$root/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
touch "$root/dev/console"
mount --bind /dev/null "$root/dev/console"
mount -t tmpfs -o mode=755,nosuid,nodev,size=64m tamro-run "$root/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tamro-tmp "$root/tmp"

# Only the test units start: the image's own enablements are dropped and what could still be pulled
# in is masked.
etc=$root/etc/systemd/system
rm -rf "$etc"/*.wants "$etc/default.target"
cp -a "$units/." "$etc/"
while read -r unit; do
  case "$unit" in ''|'#'*) continue ;; esac
  ln -sf /dev/null "$etc/$unit"
done < "$(dirname "$0")/masked-units.list"
ln -sf tamro-test.target "$etc/default.target"
# A machine ID of its own (systemd would otherwise take the host's) and a host name of its own.
rm -f "$root/etc/machine-id"
tr -d - < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
echo tamro-test-systemd > "$root/etc/hostname"
hostname tamro-test-systemd
ip link set lo up 2>/dev/null || true

cd "$root"
mkdir -p .oldroot
pivot_root . .oldroot
umount -l /.oldroot
rmdir /.oldroot
cd /
exec setpriv --bounding-set -sys_module,-sys_time,-sys_rawio \
  env -i container=tamro-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /lib/systemd/systemd --unit=tamro-test.target --show-status=no --log-color=no
