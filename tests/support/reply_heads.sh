# Sourced by tests/front/run.sh and tests/shards/run.sh: the head of a reply through nginx
# against the head of the same reply straight from velto.
#
# nginx writes the head of a proxied reply itself, and is configured (velto/proxy.conf) to keep
# velto's: its status code and reason, every header's name and value, velto's Date, no Server.
# Two things it cannot be made to keep, and only these are allowed for here:
#  - it adds "Connection: keep-alive" to a reply of HTTP/1.1 that velto sent without one;
#  - it writes Content-Type, Content-Length, Transfer-Encoding and Connection first, in that
#    order; the other headers follow in velto's order.
# The comparison is of the bytes as sent, CR included; only Date's value is left out, as the
# two replies are not made in the same second.

# head_key RAW_HEAD [DROP]: what must be equal: the status line, the headers other than the four
# above in the order sent, every header line sorted; without the first line that is DROP.
head_key() {
  local lines
  lines=$(sed -e '/^\r$/d' -e 's/^\([Dd]ate: \).*/\1/' "$1" |
    awk -v drop="${2:-}" 'done || drop == "" || $0 != drop { print; next } { done = 1 }')
  head -1 <<<"$lines"
  echo "-- in order"
  tail -n +2 <<<"$lines" | grep -v -i -E '^(content-type|content-length|transfer-encoding|connection):' || true
  echo "-- all"
  tail -n +2 <<<"$lines" | LC_ALL=C sort
}

# same_head VELTO_HEAD NGINX_HEAD: equal but for what nginx cannot keep; prints the difference.
same_head() {
  local added=$'Connection: keep-alive\r' d
  grep -q -i '^connection:' "$1" && added=
  d=$(diff <(head_key "$1") <(head_key "$2" "$added")) && return 0
  sed -e 's/\r$/\\r/' -e 's/^/    /' <<<"$d"
  return 1
}
