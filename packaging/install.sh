#!/bin/sh
# Installs this copy of Quillo for the current user, under ~/.local, and
# removes it again:
#
#   ./install.sh              install (or replace an earlier per-user copy)
#   ./install.sh --uninstall  remove the per-user copy (settings stay)
#
# Layout: ~/.local/lib/quillo/versions/<version> holds the program,
# ~/.local/lib/quillo/current points at it, ~/.local/bin/quillo starts it, and
# the desktop entry and icons go to ~/.local/share. Quillo updates this copy
# by itself when the person asks it to.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
app_id=@QUILLO_APP_ID@
version=@QUILLO_VERSION@

[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
prefix="$HOME/.local"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
root="$prefix/lib/quillo"
launcher="$prefix/bin/quillo"
entry="$data/applications/$app_id.desktop"
icon_sizes="32x32 128x128 256x256"

refresh_desktop() {
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
}

uninstall() {
  if [ ! -f "$root/installation" ]; then
    echo "Quillo is not installed for this user."
    return 0
  fi
  # Only what points into this installation.
  if [ -L "$launcher" ] && case "$(readlink "$launcher")" in *lib/quillo/*) true ;; *) false ;; esac; then
    rm -f "$launcher"
  fi
  for f in "$entry" "$data/applications/$app_id-links.desktop" "$config/autostart/Quillo.desktop"; do
    if [ -f "$f" ] && grep -q "$root/\|$launcher" "$f"; then rm -f "$f"; fi
  done
  for size in $icon_sizes; do rm -f "$data/icons/hicolor/$size/apps/$app_id.png"; done
  rm -rf "$root"
  refresh_desktop
  echo "Quillo is removed. Your settings stay in $config/$app_id."
}

install() {
  if missing=$(ldd "$here/bin/quillo" 2>/dev/null | grep 'not found'); then
    echo "install.sh: libraries Quillo needs are missing:" >&2
    echo "$missing" >&2
    echo "On Debian or Ubuntu: sudo apt install libwebkit2gtk-4.1-0 libsodium23 glib-networking" >&2
    exit 1
  fi

  mkdir -p "$root/versions" "$prefix/bin" "$data/applications"
  staging=$(mktemp -d "$root/.staging-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp -R "$here/." "$staging/tree"
  rm -rf "$root/versions/$version"
  mv "$staging/tree" "$root/versions/$version"
  echo per-user > "$root/installation"
  # Switch in one step, then drop the other versions.
  ln -sfn "versions/$version" "$root/.current.new"
  mv -T "$root/.current.new" "$root/current"
  for old in "$root/versions"/*; do
    [ "$old" = "$root/versions/$version" ] || rm -rf "$old"
  done
  ln -sfn "../lib/quillo/current/bin/quillo" "$launcher"

  for size in $icon_sizes; do
    mkdir -p "$data/icons/hicolor/$size/apps"
    cp "$here/share/icons/hicolor/$size/apps/$app_id.png" "$data/icons/hicolor/$size/apps/$app_id.png"
  done
  sed "s|^Exec=quillo|Exec=$launcher|" "$here/share/applications/$app_id.desktop" > "$entry.tmp"
  mv "$entry.tmp" "$entry"
  refresh_desktop
  echo "Quillo $version is installed. Start it from the applications menu or with $launcher"
}

case "${1:-}" in
  "") install ;;
  --uninstall) uninstall ;;
  *) echo "usage: $0 [--uninstall]" >&2; exit 2 ;;
esac
