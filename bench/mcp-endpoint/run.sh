#!/usr/bin/env bash
# Requests per second and latency of ping, tools/list and list_servers (twenty servers) with 8 kept-alive
# connections through wrk, against the product's endpoint and the official SDK server, in one run.
# Usage: bench/mcp-endpoint/run.sh [build folder, default build]   (DURATION=10s ROUNDS=3 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
export SDK_DIR=$root/tests/clients/node_modules/@modelcontextprotocol/sdk
command -v wrk >/dev/null || { echo "run.sh: wrk is needed (apt-get install wrk)" >&2; exit 2; }
[ -d "$SDK_DIR" ] || { echo "run.sh: the test clients are needed (scripts/setup)" >&2; exit 2; }

work=$(mktemp -d)
cleanup() { kill "${sdk_pid:-}" 2>/dev/null || true; exec 3>&-; wait; rm -rf "$work"; }
trap cleanup EXIT

# The endpoint runs until its standard input ends, which is when this script ends.
mkfifo "$work/stdin"
"$build/bench/mcp-endpoint/bench_mcp_endpoint_server" <"$work/stdin" >"$work/orvane.out" &
exec 3>"$work/stdin"
for _ in $(seq 100); do [ -s "$work/orvane.out" ] && break; sleep 0.1; done
read -r orvane_port token <"$work/orvane.out"

post() { # port body
    curl -sf -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
        -H "Accept: application/json, text/event-stream" -d "$2" "http://127.0.0.1:$1/mcp"
}
post "$orvane_port" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.stringify(JSON.parse(s).result)))' >"$work/tools.json"
post "$orvane_port" '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_servers","arguments":{}}}' |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).result.content[0].text))' >"$work/list.txt"

node "$here/sdk-server.mjs" "$token" "$work/tools.json" "$work/list.txt" >"$work/sdk.out" &
sdk_pid=$!
for _ in $(seq 100); do [ -s "$work/sdk.out" ] && break; sleep 0.1; done
read -r sdk_port <"$work/sdk.out"
# Both sides must give the same answers before they are timed.
for body in '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' \
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_servers","arguments":{}}}'; do
    a=$(post "$orvane_port" "$body" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.stringify(JSON.parse(s).result).length))')
    b=$(post "$sdk_port" "$body" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.stringify(JSON.parse(s).result).length))')
    [ "$a" = "$b" ] || echo "run.sh: result sizes differ ($a / $b) for $body" >&2
done

declare -A bodies=(
    [ping]='{"jsonrpc":"2.0","id":1,"method":"ping"}'
    [tools/list]='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    [list_servers]='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_servers","arguments":{}}}'
)
to_ms() { # wrk's 1.23ms / 456.00us / 1.2s
    awk -v v="$1" 'BEGIN { if (v ~ /us$/) print substr(v, 1, length(v)-2)/1000; else if (v ~ /ms$/) print substr(v, 1, length(v)-2)+0; else if (v ~ /s$/) print substr(v, 1, length(v)-1)*1000; else print v }'
}
printf '%-13s %-7s %5s %12s %9s %9s %8s\n' method side round requests/s p50_ms p99_ms errors
for method in ping tools/list list_servers; do
    for round in $(seq "$rounds"); do
        for side in orvane sdk; do
            port=$orvane_port
            [ "$side" = sdk ] && port=$sdk_port
            out=$(BODY=${bodies[$method]} TOKEN=$token wrk -t2 -c8 -d"$duration" --latency -s "$here/post.lua" \
                "http://127.0.0.1:$port/mcp")
            rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
            p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
            p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
            errors=$(awk '/Non-2xx/ { print $NF } /Socket errors/ { print "socket" }' <<<"$out" | paste -sd, -)
            printf '%-13s %-7s %5s %12s %9s %9s %8s\n' "$method" "$side" "$round" "$rps" "$p50" "$p99" "${errors:-0}"
        done
    done
done
