# Sourced by the legs that install what they need: a leg runs as root or as a user who may use
# sudo without a password (sudo -n: it never waits for one).

# Runs the command as root: as it is when this is root, else through sudo -n.
as_root() {
    if ((EUID != 0)); then
        sudo -n "$@"
    else
        "$@"
    fi
}

# apt-get as root, waiting up to ten minutes for dpkg's lock rather than failing at once: on a
# fresh machine the boot's own package jobs may still hold it.
apt_get() {
    as_root apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# Installs those of the named Debian packages that dpkg does not list as installed, without
# their recommended packages; does nothing when all are.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if ((${#missing[@]})); then
        export DEBIAN_FRONTEND=noninteractive
        apt_get update -q
        apt_get install -y -q --no-install-recommends "${missing[@]}"
    fi
}
