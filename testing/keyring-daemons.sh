# Sourced by keyring-session.sh and its test.
# keyring_daemons_of DIR: the process ids, one a line, of the
# gnome-keyring daemons whose XDG_RUNTIME_DIR is DIR (a keyring session's
# own runtime folder).
keyring_daemons_of() {
    local pid var
    local -a vars
    for pid in $(pgrep -x gnome-keyring-d); do
        mapfile -d '' vars 2>/dev/null <"/proc/$pid/environ" || continue
        for var in "${vars[@]}"; do
            if [ "$var" = "XDG_RUNTIME_DIR=$1" ]; then
                echo "$pid"
                break
            fi
        done
    done
}
