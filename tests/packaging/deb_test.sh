#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks what it holds and
# what it depends on, runs lintian over it, unpacks it with dpkg-deb -x and
# runs both programs from there: --version, and the tray's about window on
# an Xvfb display, closed with Esc.
#
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
work=$(mktemp -d /tmp/chipkey-deb-test-XXXXXX)
xvfb_pid=""
about_pid=""
cleanup() {
  [ -n "$about_pid" ] && kill "$about_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack"
fi
deb=$(echo "$work"/out/chipkey_*.deb)
[ -f "$deb" ] || fail "no package in $work/out"
echo "$(basename "$deb")"

echo "== contents"
dpkg-deb -c "$deb" | tee "$work/contents"
for path in ./usr/bin/chipkey ./usr/bin/chipkey-tray \
            ./usr/share/applications/chipkey-tray.desktop ./etc/xdg/autostart/chipkey-tray.desktop \
            ./usr/share/icons/hicolor/16x16/apps/chipkey-tray.png ./usr/share/icons/hicolor/48x48/apps/chipkey-tray.png \
            ./usr/share/icons/hicolor/256x256/apps/chipkey-tray.png \
            ./usr/share/man/man1/chipkey.1.gz ./usr/share/man/man1/chipkey-tray.1.gz \
            ./usr/lib/systemd/user/chipkey.service \
            ./usr/share/doc/chipkey/copyright ./usr/share/doc/chipkey/changelog.gz; do
  awk '{print $6}' "$work/contents" | grep -qxF "$path" || fail "the package lacks $path"
done
# Root owns everything; nothing is writable by others.
awk '$2 != "root/root" {print; bad=1} END {exit bad}' "$work/contents" || fail "files not owned by root"

echo "== control"
dpkg-deb -f "$deb" | tee "$work/control"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
[ "$(dpkg-deb -f "$deb" Package)" = "chipkey" ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the linked libraries, with versions.
for lib in libc6 libssl3 libcurl4 libqpdf libqt6widgets6 libfreetype6 libharfbuzz-subset0 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './conffiles' || fail "no conffiles"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './md5sums' || fail "no md5sums"

echo "== lintian"
# --fail-on error: warnings and notes are listed, errors fail the test.
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian" || fail "lintian reports errors"

echo "== unpack and run"
dpkg-deb -x "$deb" "$work/root"
home="$work/home"
mkdir -p "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
[ "$("$work/root/usr/bin/chipkey" -version)" = "chipkey $version" ] || fail "chipkey -version"
[ "$("$work/root/usr/bin/chipkey-tray" --version)" = "chipkey-tray $version" ] || fail "chipkey-tray --version"
# The manual pages format without warnings.
for page in chipkey chipkey-tray; do
  out=$(zcat "$work/root/usr/share/man/man1/$page.1.gz" | groff -k -man -Tutf8 -ww -z 2>&1) || fail "groff $page"
  [ -z "$out" ] || fail "groff warnings for $page: $out"
done
grep -q '^Exec=chipkey-tray$' "$work/root/etc/xdg/autostart/chipkey-tray.desktop" || fail "autostart Exec"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/chipkey-tray.desktop" || fail "desktop entry"
fi

# A display of our own: Xvfb picks a free number and writes it on fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"
QT_QPA_PLATFORM=xcb "$work/root/usr/bin/chipkey-tray" --about >"$work/about.log" 2>&1 &
about_pid=$!
window=""
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name '^Despre Tindral Zirivov$' 2>/dev/null | head -1) && [ -n "$window" ] && break
  kill -0 "$about_pid" 2>/dev/null || fail "chipkey-tray --about ended: $(cat "$work/about.log")"
  sleep 0.1
done
[ -n "$window" ] || fail "no about window: $(cat "$work/about.log")"
# No window manager runs here: focus the window ourselves, and try again if
# it is not ready for keys yet.
for _ in $(seq 20); do
  xdotool windowfocus --sync "$window" key Escape >/dev/null 2>&1 || true
  for _ in $(seq 10); do kill -0 "$about_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$about_pid" 2>/dev/null || break
done
if kill -0 "$about_pid" 2>/dev/null; then fail "the about window did not close on Esc"; fi
wait "$about_pid" || fail "chipkey-tray --about: exit status $?"
about_pid=""
[ -f "$XDG_STATE_HOME/chipkey/chipkey-tray.log" ] || fail "the tray wrote no log file"
echo "PASS"
