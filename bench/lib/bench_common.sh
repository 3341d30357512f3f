# Helpers shared by the benchmark scripts; sourced, not run. The caller sets ROOT and BUILD.
#
#   bench_prepare TARGETS...   installs the benchmark packages, builds the targets (Release)
#   bench_workdir NAME         makes WORK, removed (with the server) on exit
#   start_https_server DIR     serves DIR over HTTPS on 127.0.0.1 with nginx; sets PORT, CA
#   write_fetch_shards DIR     splits "size url output" lines (stdin) into the eight curl shares
#   fetch_command DIR          sets FETCH to the eight curls over the shares in DIR
#   timed VAR CMD...           runs CMD (output dropped); appends its wall seconds to the array
#                              VAR and sets LAST_RSS_KB; fails when CMD fails
#   median V...  ratio A B  mib KB  load_note

bench_prepare() {
  # shellcheck source=/dev/null
  source "$ROOT/scripts/lib/deps.sh"
  zern_install_bench_deps
  for tool in curl openssl nginx /usr/bin/time cmake ninja; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERN_TEST_BUILD=ON \
      -DZERN_WITH_SHELL=OFF >/dev/null
  fi
  ninja -C "$BUILD" -j4 "$@" >/dev/null
}

SERVER_PID=""
bench_workdir() {
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

# A CA and a certificate for 127.0.0.1 signed by it, in $WORK/tls.
make_tls() {
  local dir="$WORK/tls"
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj '/CN=ZERN Bench CA' -keyout ca.key -out ca.pem \
      -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out server.pem 2>/dev/null
  )
  CA="$dir/ca.pem"
}

# nginx with four workers, keep-alive for as many requests as a run makes, no access log: the
# server costs as little as a server can, so what is measured is the client.
start_https_server() {
  local docroot="$1" dir="$WORK/nginx" user_line=""
  make_tls
  mkdir -p "$dir/tmp"
  [ "$(id -u)" = 0 ] && user_line="user root;"
  for _ in 1 2 3 4 5 6 7 8; do
    PORT=$((20000 + RANDOM % 30000))
    cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 4;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$PORT ssl http2 reuseport;
    ssl_certificate $WORK/tls/server.pem;
    ssl_certificate_key $WORK/tls/server.key;
    ssl_session_cache shared:SSL:10m;
    root $docroot;
  }
}
EOF
    nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
    SERVER_PID=$!
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null --cacert "$CA" "https://127.0.0.1:$PORT/"; then return 0; fi
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

# Eight shares of about equal bytes, largest files first, each to the lightest share, so that
# no curl waits on a heavier one. A share left without files gets no process. With no input
# at all, every share fetches file:///dev/null: the same eight processes with nothing to fetch,
# which is what the machine charges for starting them.
FETCH_SHARES=8
write_fetch_shards() {
  local dir="$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  sort -s -k1,1nr | awk -v dir="$dir" -v n="$FETCH_SHARES" '
    { k = 0
      for (i = 1; i < n; i++) if (load[i] < load[k]) k = i
      load[k] += $1
      printf "url = \"%s\"\noutput = \"%s\"\n", $2, $3 > (dir "/share-" k ".cfg") }
    END { if (NR == 0) for (k = 0; k < n; k++)
            printf "url = \"file:///dev/null\"\noutput = \"/dev/null\"\n" > (dir "/share-" k ".cfg") }'
}
# Inside each process the transfers share its one connection (HTTP/2 streams): on this
# machine that fetched many small files faster than one transfer after another, and 32
# streams at least as fast as 2 or 8. FETCH_OPTS replaces those options ("" for one transfer
# after another).
fetch_command() {
  # shellcheck disable=SC2206
  FETCH=(bash "$ROOT/bench/lib/fetch_shards.sh" "$1" "$CA" ${FETCH_OPTS---parallel --parallel-max 32})
}

timed() {
  local -n _times="$1"
  shift
  local out="$WORK/time.out" start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$out" "$@" >/dev/null
  end=$EPOCHREALTIME
  LAST_RSS_KB=$(tail -n1 "$out")
  _times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
# The median of the pair-by-pair ratios of two arrays of times.
pair_ratio() {
  local -n _a="$1" _b="$2"
  local i r=()
  for i in "${!_a[@]}"; do r+=("$(awk -v a="${_a[$i]}" -v b="${_b[$i]}" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')"); done
  printf '%.2f' "$(median "${r[@]}")"
}
load_note() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"; }
