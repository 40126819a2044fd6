# Sourced (". scripts/debian-mirror.sh"): sets MIRROR to the Debian archive this machine's apt already uses (a mirror, or a
# caching proxy as a school network may require), read from its sources:
# /etc/apt/sources.list and /etc/apt/sources.list.d/*.list (one-line form) and
# *.sources (deb822 form); only an entry for one of Debian's own suites counts
# (not -security, -updates or another vendor's). CTL_DEBIAN_MIRROR overrides.
# The HTTP proxy apt is set to use, if any, goes to http_proxy, where
# debootstrap looks for it.
if [ -n "$CTL_DEBIAN_MIRROR" ]; then
  MIRROR="$CTL_DEBIAN_MIRROR"
else
  . /etc/os-release 2>/dev/null || true
  SUITES=" ${VERSION_CODENAME:-} bullseye bookworm trixie forky sid oldstable stable testing unstable "
  uri="$(
    { [ -f /etc/apt/sources.list ] && awk '{print "LIST " $0}' /etc/apt/sources.list
      for f in /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && awk '{print "LIST " $0}' "$f"; done
      for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && { awk '{print "D822 " $0}' "$f"; echo "D822 "; }; done
      true
    } | awk -v suites="$SUITES" '
      function ours(s) { return index(suites, " " s " ") > 0 }
      function usable(u) { return u ~ /^(https?|file):/ }
      function flush(   n, i, us, ss, j) {
        if (types ~ /(^| )deb( |$)/ && enabled !~ /^[Nn]o/) {
          n = split(uris, us, " "); split(suites822, ss, " ")
          for (j in ss) if (ours(ss[j])) for (i = 1; i <= n; i++) if (usable(us[i])) { print us[i]; exit }
        }
        types = uris = suites822 = enabled = ""; last = ""
      }
      $1 == "LIST" {
        sub(/^LIST /, ""); sub(/#.*/, "")
        if ($1 != "deb") next
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if (usable($i) && ours($(i + 1))) { print $i; exit }
        next
      }
      $1 == "D822" {
        sub(/^D822 ?/, "")
        if ($0 ~ /^#/) next
        if ($0 ~ /^[ \t]*$/) { flush(); next }
        if ($0 ~ /^[ \t]/) { if (last == "uris") uris = uris " " $0; else if (last == "suites") suites822 = suites822 " " $0; next }
        key = tolower($0); sub(/:.*/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        last = key
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites822 = val
        else if (key == "enabled") enabled = val
      }')"
  if [ -z "$uri" ]; then
    echo "$0: no Debian archive found in this machine's apt sources; set CTL_DEBIAN_MIRROR" >&2
    exit 1
  fi
  MIRROR="${uri%/}"
fi
if [ -z "${http_proxy:-}" ]; then
  proxy=""
  eval "$(apt-config shell proxy Acquire::http::Proxy 2>/dev/null)" || true
  case "$proxy" in ""|DIRECT|false) ;; *) export http_proxy="$proxy" ;; esac
fi
