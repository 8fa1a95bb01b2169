#!/usr/bin/env bash
# Starts an installed Quorax program once, as a normal user with a fresh home folder, against the
# development server, inside the current X display (scripts/with-display), and checks what an
# installation must do: the chat window appears with the windows' class, the streamed answer arrives,
# SIGTERM ends the program in order, and its files are in the user's XDG folders, not beside the
# program.
#   run_installed.sh PROGRAM DEVSERVER
set -euo pipefail
program=$1
devserver=$2

work=$(mktemp -d /tmp/quorax-installed.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "run_installed: $*" >&2
    for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
    exit 1
}

key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
"$devserver" --port 0 --api-key "$key" --greeting "Hallo Quorax" >"$work/devserver.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 1 100); do
    url=$(sed -n 's/.*lauscht auf \(ws:[^ ]*\).*/\1/p' "$work/devserver.log")
    [ -n "$url" ] && break
    sleep 0.05
done
[ -n "$url" ] || fail "the development server did not start"

# A normal user: root runs the program as "nobody", who cannot write to the program's folder either.
home="$work/home"
config_dir="$home/.config/quorax"
data_dir="$home/.local/share/quorax"
mkdir -p "$config_dir" "$work/runtime"
printf '{\n  "server_url": "%s",\n  "api_key": "%s",\n  "dialog_mode": false\n}' "$url" "$key" \
    >"$config_dir/config.json"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$home" "$work/runtime"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 0700 "$work/runtime"
[ ! -w "$(dirname "$program")" ] || [ "$(id -u)" -eq 0 ] || fail "$(dirname "$program") is writable"

env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$work/runtime" \
    QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "${as_user[@]}" "$program" >"$work/quorax.log" 2>&1 &
quorax=$!
pids+=($quorax)

window=""
for _ in $(seq 1 200); do
    window=$(xdotool search --onlyvisible --classname '^quorax$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && xprop -id "$window" _NET_WM_NAME | grep -q 'Chat' && break
    window=""
    kill -0 "$quorax" 2>/dev/null || fail "the program ended early"
    sleep 0.1
done
[ -n "$window" ] || fail "no chat window"
xprop -id "$window" WM_CLASS | grep -q '"quorax", "Quorax Desktop"' || fail "WM_CLASS: $(xprop -id "$window" WM_CLASS)"

# The greeting's answer streams in within a second or two.
for _ in $(seq 1 100); do
    grep -q '"llm_stats"\|Entwicklungsserver von Quorax' "$work/quorax.log" 2>/dev/null && break
    sleep 0.1
done
sleep 1

kill -TERM "$quorax"
status=0
wait "$quorax" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"

grep -q "Konfiguration: $config_dir/config.json, Daten: $data_dir" "$work/quorax.log" ||
    fail "the start-up line does not name the user's folders"
grep -q '"api_key": "enc:v1:' "$config_dir/config.json" || fail "config.json was not saved"
test -s "$config_dir/secret.key" || fail "no secret.key"
grep -q 'Entwicklungsserver von Quorax Desktop' "$config_dir/messages.json" ||
    fail "messages.json lacks the streamed answer"
for f in config.json messages.json speech-to-text; do
    [ ! -e "$(dirname "$program")/$f" ] || fail "$f beside the program"
done
ls -la "$config_dir"
echo "run_installed: chat window $window, files in $config_dir"
