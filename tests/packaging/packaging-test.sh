#!/usr/bin/env bash
# The install tree, the Debian packages and what they hold: contents and
# fields, lintian, the unit's hardening, the maintainer scripts, and the
# packaged tour.
# Usage: packaging-test.sh CASE SOURCE-DIR BUILD-DIR DEB-DIR
# (DEB-DIR holds the packages that the case "debs" builds for the others.)
set -uo pipefail

case_name=$1 source_dir=$2 build_dir=$3 deb_dir=$4
. "$(dirname "$0")/../support/checks.sh" packaging

deb_of() { local debs=("$deb_dir/$1"_*.deb); [ -f "${debs[0]}" ] && echo "${debs[0]}"; }
# The package, unpacked into $work/root.
unpack() {
  local deb
  deb=$(deb_of "$1") || { fail "no package $1_*.deb in $deb_dir"; finish; }
  dpkg-deb -x "$deb" "$work/root"
}
# Manual pages as a reader sees them, warnings on standard error.
render() { zcat "$1" | groff -mandoc -ww -Tutf8 2>&1 >/dev/null; }

case_debs() {
  rm -rf "$deb_dir"
  cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$deb_dir" > "$work/out" 2> "$work/err" ||
    fail "cpack"
  # CPack's staging tree: only the packages stay.
  rm -rf "$deb_dir/_CPack_Packages"
}

case_install_tree() {
  local stage=$work/stage prefix=/opt/tagwatch
  DESTDIR=$stage cmake --install "$build_dir" --prefix $prefix > "$work/out" 2> "$work/err" ||
    { fail "cmake --install"; finish; }
  local p=$stage$prefix f
  for f in sbin/tagwatch bin/tagwatch-sim share/doc/tagwatch/run-tour; do
    check "$f installed" [ -x "$p/$f" ]
  done
  for f in share/man/man8/tagwatch.8.gz share/man/man5/RC522.conf.5.gz share/man/man1/tagwatch-sim.1.gz \
           share/doc/tagwatch/RC522.conf share/doc/tagwatch/mqtt.conf share/doc/tagwatch/tour.scenario \
           share/doc/tagwatch/README.md \
           share/doc/tagwatch/rootless.conf share/tagwatch/RC522.conf; do
    check "$f installed" [ -s "$p/$f" ]
  done
  for f in "$p"/share/man/man*/*; do
    [ -z "$(render "$f")" ] || fail "man page ${f##*/} renders with warnings"
  done
  local unit=$p/lib/systemd/system/tagwatch.service
  check "unit starts the installed daemon" has_line "$unit" "ExecStart=$prefix/sbin/tagwatch"
  local sim
  sim=$(program_command "$p/bin/tagwatch-sim") || { fail "no command for $p/bin/tagwatch-sim"; finish; }
  "$sim" --d > "$work/out"
  status=$?
  expect_status 1
  check "installed tagwatch-sim runs" has_line "$work/out" "$sim [options]"
}

# Fields and contents of both packages; the version and the changelog.
case_contents() {
  local deb version arch
  deb=$(deb_of tagwatch) || { fail "no package tagwatch_*.deb"; finish; }
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  if git -C "$source_dir" rev-parse --git-dir > /dev/null 2>&1; then
    check "version $version ends in +git and the number of commits" \
      [ "$version" = "$(sed -n 's/^project(tagwatch VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")+git$(git -C "$source_dir" rev-list --count HEAD)" ]
  fi
  check "file name carries the version" [ "${deb##*/}" = "tagwatch_${version}_$arch.deb" ]
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  check "tagwatch depends on adduser, for its scripts" grep -qE '(^|, )adduser(,|$)' <<< "$depends"
  check "tagwatch depends on the C library" grep -qE '(^|, )libc6( |,|$)' <<< "$depends"
  check "tagwatch depends on nothing of GTK+ or X: $depends" not grep -qiE 'gtk|glib|libx|cairo|pango' <<< "$depends"
  unpack tagwatch
  local r=$work/root f
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    # A cross build names its libraries from a list of its own: it must say
    # what dpkg-shlibdeps finds in the target's libraries (multiarch).
    mkdir -p "$work/shlibs/debian"
    printf 'Source: tagwatch\n\nPackage: tagwatch\nArchitecture: any\n' > "$work/shlibs/debian/control"
    local found
    found=$(cd "$work/shlibs" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) \
            dpkg-shlibdeps -O "$r/usr/sbin/tagwatch" "$r/usr/bin/tagwatch-sim" 2> "$work/err") ||
      { fail "dpkg-shlibdeps for $arch: $(cat "$work/err")"; finish; }
    check "Depends of $arch as dpkg-shlibdeps finds them: ${found#shlibs:Depends=}" [ "adduser, ${found#shlibs:Depends=}" = "$depends" ]
  fi
  for f in usr/sbin/tagwatch usr/bin/tagwatch-sim usr/share/doc/tagwatch/run-tour; do
    check "/$f in the package" [ -x "$r/$f" ]
  done
  for f in usr/lib/systemd/system/tagwatch.service usr/share/tagwatch/RC522.conf \
           usr/share/doc/tagwatch/copyright usr/share/doc/tagwatch/changelog.gz \
           usr/share/doc/tagwatch/RC522.conf usr/share/doc/tagwatch/mqtt.conf usr/share/doc/tagwatch/tour.scenario \
           usr/share/man/man8/tagwatch.8.gz usr/share/man/man5/RC522.conf.5.gz usr/share/man/man1/tagwatch-sim.1.gz; do
    check "/$f in the package" [ -s "$r/$f" ]
  done
  check "no colourpick in tagwatch" [ ! -e "$r/usr/bin/colourpick" ]
  check "changelog names the version" \
    [ "$(zcat "$r/usr/share/doc/tagwatch/changelog.gz" | head -n 1)" = "tagwatch ($version) unstable; urgency=medium" ]
  for f in "$r"/usr/share/doc/tagwatch/changelog.gz "$r"/usr/share/man/man*/*.gz; do
    # gzip -n: no file name (flag 0x08) and no time stamp in the header.
    check "${f##*/} compressed without name and time" \
      [ "$(od -An -tx1 -j3 -N5 "$f" | tr -d ' ')" = 0000000000 ]
  done
  for f in "$r"/usr/share/man/man*/*.gz; do
    # The page as a reader sees it, without bold and underlining.
    zcat "$f" | groff -mandoc -Tutf8 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' > "$work/page"
    check "${f##*/}: footer names tagwatch $version" \
      grep -qE "^tagwatch $(sed 's/[.+]/\\&/g' <<< "$version") +[A-Z]" "$work/page"
    check "${f##*/}: no BSD in the header" not grep -q BSD <(head -n 1 "$work/page")
    # A quotation opened inside another: a Dq that swallowed the next one.
    check "${f##*/}: no nested quotes" not grep -q '“[^”]*“' "$work/page"
  done
  local unit=$r/usr/lib/systemd/system/tagwatch.service
  check "unit starts /usr/sbin/tagwatch" has_line "$unit" "ExecStart=/usr/sbin/tagwatch"
  check "unit restarts a daemon that a signal ended" has_line "$unit" "Restart=always"
  check "unit waits before a restart" grep -qE '^RestartSec=[1-9]' "$unit"
  check "unit kills the whole control group" has_line "$unit" "KillMode=control-group"
  check "template: UID= and GID= to fill in" [ "$(grep -cE '^(UID=@UID@|GID=@GID@)$' "$r/usr/share/tagwatch/RC522.conf")" -eq 2 ]
  check "template: no tag lines" not grep -qE '^[[:space:]]*\[' "$r/usr/share/tagwatch/RC522.conf"

  if ! deb=$(deb_of colourpick); then
    [ -n "$(find "$build_dir" -name colourpick -type f -perm -u+x -print -quit)" ] &&
      fail "colourpick was built but has no package"
    finish
  fi
  check "colourpick depends on GTK+ 2" grep -qE '(^|, )libgtk2\.0-0( |,|$)' <<< "$(dpkg-deb -f "$deb" Depends)"
  check "colourpick has the same version" [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
  dpkg-deb -c "$deb" | awk '{print $NF}' > "$work/contents"
  for f in ./usr/bin/colourpick ./usr/share/man/man1/colourpick.1.gz \
           ./usr/share/doc/colourpick/copyright ./usr/share/doc/colourpick/changelog.gz; do
    check "$f in colourpick" has_line "$work/contents" "$f"
  done
}

case_lintian() {
  command -v lintian > /dev/null || { fail "lintian is missing: scripts/setup-deps installs it"; finish; }
  local debs=("$deb_dir"/*.deb)
  [ -f "${debs[0]}" ] || { fail "no packages in $deb_dir"; finish; }
  # Errors and warnings fail; the informational tags are shown.
  lintian --fail-on error,warning --display-info "${debs[@]}" > "$work/out" 2>&1 ||
    fail "lintian: $(grep -E '^[EW]: ' "$work/out" | tr '\n' ' ')"
  cat "$work/out"
}

# systemd-analyze's exposure figure of the packaged unit, and with the
# drop-in for running without root.
case_unit_security() {
  command -v systemd-analyze > /dev/null ||
    skip "systemd-analyze is missing: scripts/setup-deps installs systemd for it"
  unpack tagwatch
  local figure limit=6.0 dropin=$work/root/etc/systemd/system/tagwatch.service.d
  for variant in packaged rootless; do
    if [ $variant = rootless ]; then
      mkdir -p "$dropin"
      cp "$work/root/usr/share/doc/tagwatch/rootless.conf" "$dropin/"
    fi
    systemd-analyze security --offline=yes --root="$work/root" tagwatch.service > "$work/out" 2> "$work/err"
    figure=$(sed -n 's/.*Overall exposure level for tagwatch.service: \([0-9.]*\).*/\1/p' "$work/out")
    [ -n "$figure" ] || { fail "$variant: no exposure figure"; continue; }
    echo "$variant unit: exposure $figure (at most $limit)"
    awk -v f="$figure" -v l=$limit 'BEGIN { exit !(f <= l) }' || fail "$variant unit: exposure $figure, above $limit"
  done
}

# The maintainer scripts on a root of the test's own ($DPKG_ROOT), with the
# commands that change users and services replaced by ones that log.
case_maintainer_scripts() {
  local scripts=$source_dir/packaging/debian r=$work/root log=$work/log
  mkdir -p "$work/bin" "$r/etc" "$r/usr/share/tagwatch" "$r/var/lib"
  cp "$source_dir/packaging/RC522.conf.template" "$r/usr/share/tagwatch/RC522.conf"
  local tool
  for tool in adduser usermod chown deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' $tool "$log" > "$work/bin/$tool"
  done
  # The system user is 990; of the optional groups only spi and audio exist.
  cat > "$work/bin/getent" <<'EOF'
#!/bin/sh
case "$1 $2" in
  "group tagwatch") echo "tagwatch:x:990:" ;;
  "group spi"|"group audio") echo "$2:x:$(( $(echo "$2" | wc -c) + 900 )):" ;;
  "passwd tagwatch") echo "tagwatch:x:990:990::/var/lib/tagwatch:/usr/sbin/nologin" ;;
  *) exit 2 ;;
esac
EOF
  printf '#!/bin/sh\n[ "$*" = "-u tagwatch" ] && echo 990\n' > "$work/bin/id"
  # install -o/-g need the user: logged, then installed without them.
  cat > "$work/bin/install" <<EOF
#!/bin/sh
echo "install \$*" >> "$log"
for folder; do :; done
exec /usr/bin/install -d -m 0750 "\$folder"
EOF
  chmod +x "$work/bin"/*
  run() { : > "$log"; DPKG_ROOT=$r PATH="$work/bin:$PATH" sh -e "$scripts/$1" "${@:2}" || fail "$* failed"; }
  local conf=$r/etc/RC522.conf state=$r/var/lib/tagwatch

  run postinst configure
  check "system user with its group and home" \
    has_line "$log" "adduser --quiet --system --group --home /var/lib/tagwatch --no-create-home --gecos tagwatch RFID daemon tagwatch"
  check "in the group spi" has_line "$log" "adduser --quiet tagwatch spi"
  check "in the group audio" has_line "$log" "adduser --quiet tagwatch audio"
  check "not in gpio, which does not exist" not has_text "$log" "tagwatch gpio"
  check "dump folder for the user" has_line "$log" "install -d -o tagwatch -g tagwatch -m 0750 $state"
  check "configuration written" [ -f "$conf" ]
  check "configuration for the user" [ "$(grep -E '^[UG]ID=' "$conf")" = "$(printf 'UID=990\nGID=990')" ]
  check "configuration mode 0640" [ "$(stat -c %a "$conf")" = 640 ]
  check "configuration owned by root:tagwatch" has_line "$log" "chown root:tagwatch $conf.dpkg-new"
  check "service made known" has_line "$log" "deb-systemd-helper update-state tagwatch.service"
  check "service neither enabled nor started" not grep -qE 'enable|start' "$log"

  echo "[04a1b2c3] edited" >> "$conf"
  cp "$conf" "$work/edited"
  run postinst configure 0.1.0+git1
  check "an upgrade keeps the edited configuration" cmp -s "$conf" "$work/edited"
  check "and writes nothing new" not has_text "$log" "chown"

  run prerm remove
  run postrm remove
  check "removing keeps the configuration" cmp -s "$conf" "$work/edited"
  check "removing masks the unit" has_line "$log" "deb-systemd-helper mask tagwatch.service"

  touch "$state/04a1b2c3d4e5f6.txt"
  run postrm purge
  check "purging removes the configuration installing wrote" [ ! -e "$conf" ]
  check "purging keeps a folder with dumps" [ -f "$state/04a1b2c3d4e5f6.txt" ]
  check "purging locks the user, which stays" has_line "$log" "usermod --lock --expiredate 1 tagwatch"
  check "purging forgets the unit" has_line "$log" "deb-systemd-helper purge tagwatch.service"

  # An administrator's own configuration, there before the package.
  rm -rf "$state"
  echo "UID=1001" > "$conf"
  run postinst configure
  check "an existing configuration is left alone" [ "$(cat "$conf")" = UID=1001 ]
  run postrm purge
  check "purging keeps a configuration that installing did not write" [ "$(cat "$conf")" = UID=1001 ]
  check "purging removes the empty dump folder" [ ! -e "$state" ]
}

# The tour as installed, in a fresh temporary folder of its own, for root
# and for an ordinary user.
case_packaged_tour() {
  unpack tagwatch
  chmod -R go+rX "$work/root"
  local tour=$work/root/usr/share/doc/tagwatch/run-tour sim
  sim=$(program_command "$work/root/usr/bin/tagwatch-sim") || { fail "no command for tagwatch-sim"; finish; }
  local who runner dir
  for who in self nobody; do
    runner=()
    if [ $who = nobody ]; then
      $root || continue
      runner=(setpriv --reuid=$nobody --regid=$nobody --clear-groups)
    fi
    (cd / && TMPDIR=$work timeout 120 "${runner[@]}" "$tour" "$sim") > "$work/out" 2>&1 ||
      { fail "$who: the tour failed"; continue; }
    dir=$(sed -n 's/^=== The tour: .*, folder \(.*\)$/\1/p' "$work/out")
    check "$who: a new folder in TMPDIR" [ "${dir%/*}" = "$work" ]
    check "$who: the door opened" has_line "$dir/door.log" "door opened"
    check "$who: the sticker dumped" lines_of "$dir/04a1b2c3d4e5f6.txt" 4
    check "$who: nothing of /var/lib/tagwatch left" not has_text "$dir/RC522.conf" /var/lib/tagwatch
    rm -rf "$dir"
  done
}

# Configuring where GTK+ 2 cannot be found (pkg-config looks in an empty
# folder) builds everything but colourpick and says so once; the option
# leaves it out on purpose.
case_without_gtk() {
  mkdir "$work/empty"
  local variant message
  for variant in missing off; do
    local flags=(-DBUILD_TESTING=OFF)
    message="colourpick: not built, GTK+ 2 was not found (libgtk2.0-dev); everything else is"
    if [ $variant = off ]; then
      flags+=(-DTAGWATCH_COLOURPICK=OFF)
      message="colourpick: left out (TAGWATCH_COLOURPICK=OFF)"
    fi
    rm -rf "$work/build"
    PKG_CONFIG_LIBDIR=$work/empty cmake -S "$source_dir" -B "$work/build" "${flags[@]}" > "$work/out" 2> "$work/err" ||
      { fail "$variant: configuring failed"; continue; }
    check "$variant: said once" [ "$(grep -cF -- "-- $message" "$work/out")" -eq 1 ]
    cmake --build "$work/build" --target help > "$work/targets"
    check "$variant: no colourpick target" not grep -qE '^\.\.\. colourpick$' "$work/targets"
    check "$variant: the daemon is built" grep -qE '^\.\.\. tagwatch$' "$work/targets"
  done
}

run_case "$case_name"
