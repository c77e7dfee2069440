#!/usr/bin/env bash
# The Debian package, end to end: builds it with scripts/package.sh, checks its file list, the
# desktop entry, the metainfo and lintian; then (as root) installs it with apt-get, runs the
# installed programs, starts the installed daemon and server on a scratch HOME with the small
# trained model, transcribes a file through them, and purges the package, checking that nothing of
# it is left. A machine that is not root, or that has parly installed already, skips the install
# part (exit 77, with the reason).
# Usage: package_test.sh <source dir> <build dir>
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/parly-package-test.XXXXXX")
installed=""
daemon_env=()

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

cleanup() {
  local status=$?
  if [ ${#daemon_env[@]} -gt 0 ]; then
    "${daemon_env[@]}" /usr/bin/parly-cli stop >/dev/null 2>&1 || true
  fi
  # The package comes off again whatever happened, so later tests never see it on PATH.
  if [ -n "$installed" ] && dpkg-query -W -f='${Status}' parly 2>/dev/null | grep -q "installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove --purge -y -qq parly >/dev/null 2>&1 || dpkg --purge parly || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "scripts/package.sh"
deb=$(PARLY_SKIP_DEPS=1 PARLY_BUILD_DIR="$build" bash "$root/scripts/package.sh" | tail -n 1)
version=$(sed -n 's/^project(parly VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[ "$deb" = "$build/parly_${version}_${arch}.deb" ] || fail "package is $deb, not $build/parly_${version}_${arch}.deb"

step "contents"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/contents.txt"
diff -u "$root/packaging/tests/contents.txt" "$work/contents.txt" || fail "the package's file list differs"
dpkg-deb -c "$deb" | awk '$1 ~ /^l/ {print $6, $8}' | sort >"$work/links.txt"
printf '%s\n' "./usr/bin/Parly ../lib/parly/Parly" "./usr/bin/parly-cli ../lib/parly/parly-cli" \
  "./usr/bin/parly-serve ../lib/parly/parly-serve" | diff -u - "$work/links.txt" || fail "the /usr/bin links differ"
dpkg-deb -f "$deb" Depends >"$work/depends.txt"
for lib in libqt6widgets6 libpulse0 libatspi2.0-0 libc6 pulseaudio-utils; do
  grep -q "$lib" "$work/depends.txt" || fail "Depends lacks $lib: $(cat "$work/depends.txt")"
done
for helper in xclip wl-clipboard; do
  dpkg-deb -f "$deb" Recommends | grep -q "$helper" || fail "Recommends lacks $helper"
done
if grep -q espeak-ng "$work/depends.txt"; then fail "espeak-ng (for tests only) is a dependency"; fi
mkdir "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
# Each icon is a PNG of its folder's size (the IHDR width and height, big-endian).
for png in "$work"/tree/usr/share/icons/hicolor/*/apps/app.parly.Parly.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{printf "%dx%d", $3*256+$4, $7*256+$8}')
  [ "$dims" = "$size" ] || fail "$png is $dims"
done
for page in parly-cli parly-serve Parly; do
  zcat "$work/tree/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH DESCRIPTION' || fail "$page.1 has no DESCRIPTION"
done

# The metainfo's screenshot is the onboarding screenshot test's picture, of the size it declares.
shot="$build/packaging/screenshots/practice-3-finalized.png"
if [ -f "$shot" ]; then
  dims=$(od -An -tu1 -j16 -N8 "$shot" | awk '{printf "width=\"%d\" height=\"%d\"", $3*256+$4, $7*256+$8}')
  grep -q "$dims>.*/screenshots/practice-3-finalized.png<" "$work/tree/usr/share/metainfo/app.parly.Parly.metainfo.xml" ||
    fail "the metainfo's screenshot is not the $dims picture $shot"
fi

step "desktop-file-validate, appstreamcli validate --no-net, lintian"
desktop-file-validate "$work/tree/usr/share/applications/app.parly.Parly.desktop"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/app.parly.Parly.metainfo.xml"
grep -q "<release version=\"$version\"" "$work/tree/usr/share/metainfo/app.parly.Parly.metainfo.xml" ||
  fail "the metainfo names no release $version"
lintian_ok=1
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || lintian_ok=""
grep -v "running with root privileges" "$work/lintian.txt" || true
[ -n "$lintian_ok" ] || fail "lintian found errors or warnings"

# The programs' own --version and --help, which the manual pages are written from.
QT_QPA_PLATFORM=offscreen "$work/tree/usr/lib/parly/Parly" --version | grep -qx "Parly $version" ||
  fail "the packaged Parly --version"
QT_QPA_PLATFORM=offscreen "$work/tree/usr/lib/parly/Parly" --help | grep -q "^Usage: Parly " || fail "Parly --help"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the package needs root (apt-get install), and this test runs as $(id -un)"
  exit 77
fi
if dpkg-query -W -f='${Status}' parly 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: a parly package is installed on this machine already; the test would replace and purge it"
  exit 77
fi

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$work/"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$work/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
touch "$work/installed.stamp"

home="$work/home"
mkdir -p "$home/.config/parly" "$work/run"
chmod 700 "$work/run"
# A scratch user: only HOME and the runtime folder, the trained model named for the server.
user_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8
  PULSE_SERVER="unix:$work/no-pulse" PARLY_MODEL_DIR="$root/tools/models/tiny-trained")

step "the installed programs"
"${user_env[@]}" /usr/bin/parly-serve --version | grep -q '^parly-serve ' || fail "parly-serve --version"
"${user_env[@]}" /usr/bin/parly-cli --help | grep -q 'Usage: parly-cli' || fail "parly-cli --help"
"${user_env[@]}" QT_QPA_PLATFORM=offscreen /usr/bin/Parly --version | grep -qx "Parly $version" || fail "Parly --version"
"${user_env[@]}" parly-cli doctor >"$work/doctor.txt" || fail "parly-cli doctor: $(cat "$work/doctor.txt")"
grep -q "serve.program — /usr/lib/parly/parly-serve (beside parly-cli)" "$work/doctor.txt" ||
  fail "doctor does not name the installed parly-serve: $(cat "$work/doctor.txt")"

step "the installed daemon and server transcribe a file"
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if port_free "$candidate"; then port=$candidate && break; fi
done
[ -n "$port" ] || fail "found no free loopback port"
printf '[server]\nbaseUrl = "http://127.0.0.1:%s/v1"\n' "$port" >"$home/.config/parly/config.toml"
daemon_env=("${user_env[@]}")
"${user_env[@]}" parly-cli start >"$work/start.txt" 2>&1 || fail "parly-cli start: $(cat "$work/start.txt")"
"${user_env[@]}" parly-cli status >"$work/status.txt"
grep -q "health=healthy" "$work/status.txt" || fail "the managed server is not healthy: $(cat "$work/status.txt")"
grep -q "parly-serve program=/usr/lib/parly/parly-serve (beside parly-cli)" "$work/status.txt" ||
  fail "status does not name the installed parly-serve: $(cat "$work/status.txt")"
"${user_env[@]}" parly-cli transcribe file "$root/tools/models/tiny-trained/check/golden.wav" >"$work/transcript.txt" ||
  fail "parly-cli transcribe file"
[ -n "$(tr -d '[:space:]' <"$work/transcript.txt")" ] || fail "the transcript is empty"
cat "$work/status.txt"
echo "transcript of golden.wav: $(cat "$work/transcript.txt")"
"${user_env[@]}" parly-cli stop >/dev/null
daemon_env=()

step "nothing written under /usr while running"
new=$(find /usr/lib/parly /usr/share/doc/parly -newer "$work/installed.stamp" -print)
[ -z "$new" ] || fail "written at run time: $new"
find /usr/lib/parly -type f | sort | diff -u <(grep '^/usr/lib/parly/' "$root/packaging/tests/contents.txt") - ||
  fail "/usr/lib/parly holds other files than the package's"

step "apt-get remove --purge parly"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove --purge -y -qq parly >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove --purge failed"; }
installed=""
left=""
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done <"$root/packaging/tests/contents.txt"
for dir in /usr/lib/parly /usr/share/doc/parly; do
  [ ! -e "$dir" ] || left="$left $dir"
done
[ -z "$left" ] || fail "left behind after the purge:$left"
echo "package test passed"
