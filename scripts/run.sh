#!/usr/bin/env bash
# Installs what is needed, builds the console agent and starts it serving the
# local API on 127.0.0.1:5184 (arguments are passed to chipkey, e.g.
# -addr 127.0.0.1:5185).
#
# Flags, before any argument for the agent:
#   --tray               start the tray agent (chipkey-tray) instead; it
#                        needs a graphical session (DISPLAY)
#   --install-autostart  also install the tray agent's XDG autostart entry
#                        into $XDG_CONFIG_HOME/autostart (else
#                        ~/.config/autostart), so it starts at each login
#
# When no module of the agent's search list reports a token (and
# CHIPKEY_PKCS11_MODULES is unset), the agent runs on a demo SoftHSM2 token
# kept under ./demo/: a certificate chain (root, intermediate, signer) made
# with openssl and the signer's key on the token. The token is created once, with a random PIN
# stored in demo/pin (readable by you only) and printed at each start.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-run"
demo="$here/demo"
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
token_label="Chipkey Demo"

tray=0
autostart=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tray) tray=1; shift ;;
    --install-autostart) autostart=1; shift ;;
    *) break ;;
  esac
done

bash "$here/scripts/install-deps.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHIPKEY_BUILD_TESTS=OFF >/dev/null
targets=(chipkey chipkey-demo-token)
if [ $tray = 1 ] || [ $autostart = 1 ]; then targets+=(chipkey-tray); fi
ninja -C "$build" "${targets[@]}"

# The agent needs a token it can sign with. A module file on the disk proves
# nothing (OpenSC is installed on many machines that have no card in the
# reader), so the modules of the agent's search list are asked whether they
# see an initialised token; only when none does is the demo token used.
if [ -z "${CHIPKEY_PKCS11_MODULES:-}" ]; then
  if found=$("$build/src/cmd/chipkey/chipkey-demo-token" find-token); then
    echo "Token found: \"${found#*$'\t'}\" through ${found%%$'\t'*}" >&2
  else
    if [ ! -f "$demo/.ready" ]; then
      echo "No module reports a token: creating a demo SoftHSM2 token under $demo" >&2
      bash "$here/scripts/demo-token.sh" "$demo" "$build"
    fi
    export SOFTHSM2_CONF="$demo/softhsm2.conf"
    export CHIPKEY_PKCS11_MODULES="$softhsm_module"
    echo "No module reports a token: using the demo token \"$token_label\" (SoftHSM2), PIN: $(cat "$demo/pin")" >&2
    echo "Certificate chain: $demo/pki/chain.pem" >&2
  fi
fi

# A desktop-entry argument: quoted, with the characters the format reserves
# escaped.
desktop_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  printf '"%s"' "$s"
}

if [ $autostart = 1 ]; then
  autostart_dir="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
  mkdir -p "$autostart_dir"
  exec_line=""
  # The demo token's settings go with it, so the agent finds the same token
  # after the next login.
  if [ -n "${SOFTHSM2_CONF:-}" ] && [ "${CHIPKEY_PKCS11_MODULES:-}" = "$softhsm_module" ] && [ -f "$demo/.ready" ]; then
    exec_line="env $(desktop_quote "SOFTHSM2_CONF=$SOFTHSM2_CONF") $(desktop_quote "CHIPKEY_PKCS11_MODULES=$CHIPKEY_PKCS11_MODULES") "
  fi
  exec_line+=$(desktop_quote "$build/src/cmd/chipkey-tray/chipkey-tray")
  # The format's string escape comes on top of the quoting: each backslash
  # is written twice.
  exec_line=${exec_line//\\/\\\\}
  while IFS= read -r line; do
    case "$line" in
      Exec=*) printf 'Exec=%s\n' "$exec_line" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$here/packaging/chipkey-tray.desktop" > "$autostart_dir/chipkey-tray.desktop.tmp"
  mv "$autostart_dir/chipkey-tray.desktop.tmp" "$autostart_dir/chipkey-tray.desktop"
  echo "Autostart entry installed: $autostart_dir/chipkey-tray.desktop" >&2
fi

if [ $tray = 1 ]; then
  exec "$build/src/cmd/chipkey-tray/chipkey-tray" "$@"
fi
exec "$build/src/cmd/chipkey/chipkey" "$@"
