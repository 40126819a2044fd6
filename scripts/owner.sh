# Sourced, from the root of a checkout, by the scripts that write into it.
# When root runs one of them in a checkout that belongs to someone else (a
# learner who typed sudo, or su), `as_owner CMD...` runs CMD as the
# checkout's owner, so that all it writes there (build/, __pycache__/, the
# packages) stays the learner's to change or remove; otherwise CMD runs as it
# is. Only apt needs root, and the scripts call it themselves.
# `as_owner exec CMD...` replaces the script with CMD.
CHECKOUT_UID="$(stat -c %u .)"
as_owner() {
  _exec=""
  if [ "$1" = exec ]; then _exec=exec; shift; fi
  if [ "$(id -u)" = 0 ] && [ "$CHECKOUT_UID" != 0 ]; then
    _pw="$(getent passwd "$CHECKOUT_UID" || true)"
    if [ -n "$_pw" ]; then
      $_exec setpriv --reuid="$CHECKOUT_UID" --regid="$(echo "$_pw" | cut -d: -f4)" --init-groups \
        env HOME="$(echo "$_pw" | cut -d: -f6)" USER="${_pw%%:*}" LOGNAME="${_pw%%:*}" "$@"
    else
      $_exec setpriv --reuid="$CHECKOUT_UID" --regid="$(stat -c %g .)" --clear-groups "$@"
    fi
  else
    $_exec "$@"
  fi
}
