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
        as_root apt-get update -q
        as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}
