# Serves a site tree written by norvale-publish with Debian's nginx on
# 127.0.0.1, from a configuration of its own in a work folder (pid file, logs,
# temp paths there; nothing of the system's nginx is used).
#
# Run it to try a site out (Ctrl-C stops nginx):
#
#   bash scripts/nginx-site.sh SITE_DIR [PORT]
#
# or source it, as the demo and the tests do:
#
#   source scripts/nginx-site.sh
#   nginx_site_start SITE_DIR WORK_DIR [RATE [PORT]]   # sets NGINX_SITE_URL, NGINX_SITE_PID
#   ...
#   nginx_site_stop
#
# PORT defaults to a free one. RATE (for example 300k) throttles every download
# of an image, so a progress bar can be watched. The catalogue answers are served as application/json;
# names starting with "." (a publish's work folders and temp files) are not
# served. The access log is WORK_DIR/access.log: "$request $status $bytes".

NGINX_SITE_URL=""
NGINX_SITE_PID=""

_nginx_site_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

_nginx_site_config() {
  local site=$1 work=$2 port=$3 rate=$4
  cat <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  log_format site '\$request \$status \$body_bytes_sent';
  access_log $work/access.log site;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { application/octet-stream dmg; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $site;
    location ~ /\\. { return 404; }
    location /api/resources/ { default_type application/json; }
    location /downloads/ { ${rate:+limit_rate $rate;} }
  }
}
EOF
}

nginx_site_start() {
  local site work rate nginx port attempt
  site=$(cd "$1" && pwd)
  work=$(mkdir -p "$2" && cd "$2" && pwd)
  rate=${3:-}
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  # A port found free may be taken before nginx binds it: try again.
  for attempt in 1 2 3 4 5 6 7 8; do
    port=${4:-$(_nginx_site_free_port)}
    _nginx_site_config "$site" "$work" "$port" "$rate" >"$work/nginx.conf"
    "$nginx" -p "$work/" -e "$work/error.log" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
    NGINX_SITE_PID=$!
    local tries
    for tries in $(seq 100); do
      if ! kill -0 "$NGINX_SITE_PID" 2>/dev/null; then
        break
      fi
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        NGINX_SITE_URL=http://127.0.0.1:$port
        return 0
      fi
      sleep 0.1
    done
    kill "$NGINX_SITE_PID" 2>/dev/null
    wait "$NGINX_SITE_PID" 2>/dev/null
    NGINX_SITE_PID=""
  done
  echo "nginx did not start; see $work/error.log:" >&2
  cat "$work/error.log" "$work/nginx.out" >&2 2>/dev/null
  return 1
}

nginx_site_stop() {
  if [[ -n $NGINX_SITE_PID ]]; then
    kill "$NGINX_SITE_PID" 2>/dev/null
    wait "$NGINX_SITE_PID" 2>/dev/null
    NGINX_SITE_PID=""
  fi
  return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  if (($# < 1 || $# > 2)); then
    echo "usage: $0 SITE_DIR [PORT]" >&2
    exit 2
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/nginx-site.XXXXXX")
  trap 'nginx_site_stop; rm -rf -- "$work"' EXIT
  trap 'exit 130' INT TERM
  nginx_site_start "$1" "$work" "" "${2:-}"
  echo "serving $1 at $NGINX_SITE_URL (Ctrl-C stops)"
  wait "$NGINX_SITE_PID"
fi
