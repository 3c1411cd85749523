# Sourced by the desktop tests' scripts.
#
#   enter_private_namespace "$0" "$@"
#
# Runs the calling script again in a private network namespace, so that port 47800
# and the X server's abstract socket are its own, and with a private /tmp/.X11-unix
# when a mount namespace can be made too: an X server in a user namespace leaves no
# lock on its display number, so one started meanwhile takes the same number, and
# the first one's exit removes the other's socket file. Returns in the namespace
# with TANDEL_IN_NAMESPACE set, or, when none can be made, with it unset.
enter_private_namespace() {
  if [[ -z ${TANDEL_IN_NAMESPACE:-} ]]; then
    if unshare -rmn true 2>/dev/null; then
      TANDEL_IN_NAMESPACE=mount exec unshare -rmn bash "$@"
    elif unshare -rn true 2>/dev/null; then
      TANDEL_IN_NAMESPACE=network exec unshare -rn bash "$@"
    fi
    return 0
  fi
  if [[ $TANDEL_IN_NAMESPACE == mount ]]; then
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  fi
  ip link set lo up
}
