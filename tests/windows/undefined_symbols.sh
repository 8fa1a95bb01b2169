#!/usr/bin/env bash
# Fails when the given Windows objects use a symbol of this project that none of them defines: a
# platform function without a Windows implementation, say. Usage: undefined_symbols.sh NM FILE...
set -euo pipefail
nm=$1
shift
undefined=$("$nm" -C --undefined-only "$@" 2>/dev/null | sed -n 's/^ *U \(.*quorax::.*\)$/\1/p' | sort -u)
defined=$("$nm" -C --defined-only "$@" 2>/dev/null | sed -n 's/^[0-9a-f]* [A-Za-z] \(.*\)$/\1/p' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$undefined") <(printf '%s\n' "$defined") | sed '/^$/d')
if [ -n "$missing" ]; then
    echo "Used but defined nowhere for Windows:"
    printf '  %s\n' "$missing"
    exit 1
fi
echo "$(printf '%s\n' "$undefined" | sed '/^$/d' | wc -l) symbols of the project used across objects, all defined"
