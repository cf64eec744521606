#!/usr/bin/env bash
# scripts/install-deps with apt-get, dpkg-query and systemctl replaced by
# stand-ins (installing packages for real is not a test's business): the
# policy-rc.d it adds goes on every exit, a failed install included, and the
# services the install enabled at boot are disabled again, while one that was
# enabled before stays so.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/enabled"

cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
case "$1" in
  is-enabled) [ -e "$WORK/enabled/$2" ] && echo enabled || echo disabled ;;
  disable) [ "$2" = --quiet ] && shift; rm -f "$WORK/enabled/$2" ;;
esac
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] || exit 0
# What a package's maintainer script would do: ask policy-rc.d, enable at boot.
"$INSTALL_DEPS_POLICY_RC_D" prosody start; echo "$?" >"$WORK/policy-answer"
touch "$WORK/enabled/prosody.service" "$WORK/enabled/ejabberd.service" "$WORK/enabled/avahi-daemon.socket"
exit "${APT_STATUS:-0}"
STUB
chmod +x "$work/bin/"*

fail() { echo "install_deps_test: $*" >&2; exit 1; }
export WORK=$work PATH="$work/bin:$PATH" INSTALL_DEPS_POLICY_RC_D=$work/policy-rc.d

for status in 100 0; do
  rm -f "$work/enabled/"* "$work/policy-answer"
  touch "$work/enabled/avahi-daemon.service"   # the administrator's own choice
  set +e
  APT_STATUS=$status "$script" >"$work/out" 2>&1
  got=$?
  set -e
  if [ "$status" -ne 0 ]; then [ "$got" -ne 0 ] || fail "a failed install reported success"
  else [ "$got" -eq 0 ] || fail "install failed: $(cat "$work/out")"; fi
  [ "$(cat "$work/policy-answer")" = 101 ] || fail "services were not blocked during the install"
  [ ! -e "$work/policy-rc.d" ] || fail "policy-rc.d left behind (apt status $status)"
  for s in prosody.service ejabberd.service avahi-daemon.socket; do
    [ ! -e "$work/enabled/$s" ] || fail "$s left enabled at boot (apt status $status)"
  done
  [ -e "$work/enabled/avahi-daemon.service" ] || fail "a service enabled before was disabled"
done

# An administrator's own policy-rc.d is theirs: used, and left in place.
printf '#!/bin/sh\nexit 101\n' >"$work/policy-rc.d"
chmod +x "$work/policy-rc.d"
"$script" >"$work/out" 2>&1 || fail "install failed: $(cat "$work/out")"
[ -e "$work/policy-rc.d" ] || fail "the administrator's policy-rc.d was removed"
echo "install_deps_test: ok"
