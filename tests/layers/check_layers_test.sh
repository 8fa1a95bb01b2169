#!/usr/bin/env bash
# The layering check finds each kind of fault in a small tree made for it, and passes the real one.
set -euo pipefail
script=$1
src=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{core,platform/linux,net,config,tts,stt,ui,app}

printf '#include "core/a.h"\n' >"$tree/platform/linux/ok.cpp"
printf '#include "ui/view.h"\n' >"$tree/net/up.cpp"                # upward
printf '#include "config/c.h"\n' >"$tree/net/n.cpp"                # net -> config ...
printf '#include "net/n.h"\n' >"$tree/config/c.cpp"                # ... and config -> net
printf '#ifdef _WIN32\n#endif\n' >"$tree/tts/t.cpp"                 # system test above platform
printf '#ifdef _WIN32\n#endif\n' >"$tree/platform/p.cpp"            # allowed
printf '#include <QLabel>\n' >"$tree/stt/s.cpp"                     # widget below ui
printf '#include <QWidget>\n#include "stt/s.h"\n' >"$tree/ui/v.cpp" # allowed

if out=$(bash "$script" "$tree" 2>&1); then
    echo "the check passed a tree with faults"; exit 1
fi
expect() {
    if ! grep -qF -- "$1" <<<"$out"; then
        echo "missing: $1"; echo "$out"; exit 1
    fi
}
expect "net/up.cpp:1: net (layer 2) includes ui/view.h of layer 4 above it"
expect "folders config and net include each other"
expect "tts/t.cpp:1: system test above the platform layer"
expect "stt/s.cpp:1: widget header <QLabel> below the ui layer"
if grep -qE "platform/|ui/v.cpp" <<<"$out"; then
    echo "allowed includes reported:"; echo "$out"; exit 1
fi
[ "$(wc -l <<<"$out")" -eq 4 ] || { echo "unexpected lines:"; echo "$out"; exit 1; }

bash "$script" "$src"
