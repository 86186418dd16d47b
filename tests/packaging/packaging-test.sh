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
# The texts that a manual page quotes (Dq, or Do ... Dc), as its source has
# them, one a line: the words up to the quote's end, without the closing
# punctuation, the \& that keeps a word from being taken for a macro, and
# the macros that format a word inside (No only after the first word: at
# the start it stands for the word itself, which mdoc would swallow).
quoted_texts() {
  zcat "$1" | awk '
    function flush() {
      while (n > 0 && words[n] ~ /^[.,:;?!)\]]+$/) n--
      text = ""
      for (k = 1; k <= n; k++) text = text (k > 1 && !joined[k] ? " " : "") words[k]
      if (text != "") print text
      n = 0; quoting = 0
    }
    /^\./ {
      sub(/^\./, "")
      n = 0; quoting = 0; join = 0
      for (i = 1; i <= NF; i++) {
        if ($i == "Dq" || $i == "Do") { if (quoting) flush(); quoting = 1; continue }
        if ($i == "Dc") { if (quoting) flush(); continue }
        if (!quoting) continue
        if ($i == "Ns") { join = 1; continue }
        if ($i ~ /^(Ar|Cm|Em|Ev|Fl|Li|Pa|Ql|Sy|Va)$/ || ($i == "No" && n > 0)) continue
        word = $i
        gsub(/\\&|"/, "", word); gsub(/\\-/, "-", word); gsub(/\\e/, "\\", word)
        words[++n] = word; joined[n] = join; join = 0
      }
      if (quoting) flush()
    }'
}
# A copyright file in the machine-readable form (DEP-5): the format first,
# and Files: patterns that name files of the source tree, not installed
# paths.
check_dep5() {
  local file=$1 patterns pattern
  check "${file##*/}: DEP-5" [ "$(head -n 1 "$file")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]
  check "${file##*/}: every file of the tree has its terms" grep -qx 'Files: \*' "$file"
  # DEP-5's * matches a slash too, as find's -path does.
  while read -ra patterns; do
    for pattern in "${patterns[@]}"; do
      check "${file##*/}: Files: $pattern is in the source tree" \
        [ -n "$(find "$source_dir" -path "$source_dir/$pattern" -print -quit)" ]
    done
  done < <(sed -n 's/^Files: //p' "$file")
}
# The values of a unit's settings in one section, in the order asked, one a
# line: the last one given for each, as systemd takes it.
unit_settings() {
  local file=$1 section=$2 key
  shift 2
  for key; do
    awk -v section="[$section]" -v key="$key" '
      /^\[/ { inside = ($0 == section); next }
      inside && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
      END { print value }' "$file"
  done
}
# A manual page as shown on one line, without bold and underlining.
shown_on_one_line() {
  zcat "$1" | groff -mandoc -Tutf8 -rLL=2000n 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' | tr -s ' \n' '  '
}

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
  local page text
  for f in "$p"/share/man/man*/*; do
    [ -z "$(render "$f")" ] || fail "man page ${f##*/} renders with warnings"
    # Each quoted text shown whole: no word of it taken for a macro.
    page=$(shown_on_one_line "$f")
    while IFS= read -r text; do
      [[ $page == *"“$text”"* ]] || fail "${f##*/} does not show “$text” whole"
    done < <(quoted_texts "$f")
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
  # libmosquitto is loaded by name when MQTT_HOST= is set, not linked: the
  # package names it, at a version whose symbols file has every function
  # that the daemon takes from it.
  local mosquitto minimum=0 name since
  mosquitto=$(grep -oE '(^|, )libmosquitto1 \(>= [^)]*\)' <<< "$depends" | sed 's/.*>= //; s/)//')
  check "tagwatch depends on a version of libmosquitto: $depends" [ -n "$mosquitto" ]
  for f in usr/sbin/tagwatch usr/bin/tagwatch-sim; do
    check "/$f links no libmosquitto" not grep -q 'NEEDED.*libmosquitto' <<< "$(readelf -d "$r/$f")"
  done
  local symbols names
  symbols=$(dpkg-query --control-path "libmosquitto1:$arch" symbols) || { fail "no symbols file of libmosquitto1:$arch"; finish; }
  names=$(strings -a "$r/usr/sbin/tagwatch" | grep -xE 'mosquitto_[a-z_]+' | sort -u)
  check "the daemon takes functions from libmosquitto by name" [ -n "$names" ]
  for name in $names; do
    since=$(awk -v name="$name" '$1 ~ "^" name "@" { print $2 }' "$symbols")
    check "$name in libmosquitto1:$arch" [ -n "$since" ]
    if [ -n "$since" ] && dpkg --compare-versions "$since" gt "$minimum"; then
      minimum=$since
    fi
  done
  check "libmosquitto1 (>= $mosquitto) has every function the daemon takes, the newest from $minimum" \
    dpkg --compare-versions "${mosquitto:-0}" ge "$minimum"
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    # A cross build names its libraries from a list of its own: it must say
    # what dpkg-shlibdeps finds in the target's libraries (multiarch).
    mkdir -p "$work/shlibs/debian"
    printf 'Source: tagwatch\n\nPackage: tagwatch\nArchitecture: any\n' > "$work/shlibs/debian/control"
    local found
    found=$(cd "$work/shlibs" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) \
            dpkg-shlibdeps -O "$r/usr/sbin/tagwatch" "$r/usr/bin/tagwatch-sim" 2> "$work/err") ||
      { fail "dpkg-shlibdeps for $arch: $(cat "$work/err")"; finish; }
    check "Depends of $arch as dpkg-shlibdeps finds them: ${found#shlibs:Depends=}" \
      [ "adduser, libmosquitto1 (>= $mosquitto), ${found#shlibs:Depends=}" = "$depends" ]
  fi
  for f in usr/sbin/tagwatch usr/bin/tagwatch-sim usr/share/doc/tagwatch/run-tour; do
    check "/$f in the package" [ -x "$r/$f" ]
  done
  for f in usr/lib/systemd/system/tagwatch.service usr/lib/systemd/system/tagwatch@.service \
           usr/lib/udev/rules.d/60-tagwatch.rules usr/share/tagwatch/RC522.conf \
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
  local unit=$r/usr/lib/systemd/system/tagwatch.service template=$r/usr/lib/systemd/system/tagwatch@.service
  check "unit starts /usr/sbin/tagwatch" has_line "$unit" "ExecStart=/usr/sbin/tagwatch"
  check "unit restarts a daemon that a signal ended" has_line "$unit" "Restart=always"
  check "unit waits before a restart" grep -qE '^RestartSec=[1-9]' "$unit"
  check "unit kills the whole control group" has_line "$unit" "KillMode=control-group"
  local name
  for name in "$unit" "$template"; do
    check "${name##*/}: no more than 5 starts in 5 minutes" \
      [ "$(unit_settings "$name" Unit StartLimitIntervalSec StartLimitBurst)" = "$(printf '5min\n5')" ]
    check "${name##*/}: a daemon that ran is restarted" [ "$(unit_settings "$name" Service Restart)" = always ]
  done
  # The daemon includes Debian's static libbcm2835 (GPL-3): the package names
  # the source it was built with, and its copyright file says so.
  local source
  source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "libbcm2835-dev:$arch") ||
    fail "no libbcm2835-dev:$arch installed"
  check "Built-Using names $source, of libbcm2835-dev:$arch" \
    has_line <(dpkg-deb -f "$deb" Built-Using) "$source"
  local copyright=$r/usr/share/doc/tagwatch/copyright header
  check_dep5 "$copyright"
  # The header tells what the daemon's binary includes, and what passing it
  # on then asks for.
  header=$(sed '/^$/q' "$copyright" | tr -s ' \n' '  ')
  check "copyright: the daemon's binary includes libbcm2835" \
    grep -qF "The daemon's binary, /usr/sbin/tagwatch, includes Debian's libbcm2835" <<< "$header"
  check "copyright: under GPL-3, from the common licences" \
    grep -qF 'GNU General Public License version 3 ("/usr/share/common-licenses/GPL-3")' <<< "$header"
  check "copyright: at the version in Built-Using" grep -qF "Built-Using field names the version of bcm2835" <<< "$header"
  check "copyright: tagwatch-sim stays ISC" grep -qF "tagwatch-sim and the other files of the package include nothing of libbcm2835 and are under ISC" <<< "$header"
  check "copyright: whoever passes it on offers the source" \
    grep -qF "must, under GPL-3 section 6, also offer its corresponding source" <<< "$header"
  check "copyright: tagwatch's own sources ISC" grep -qzP '(^|\n)Files: \*\nCopyright: [^\n]*\nLicense: ISC\n' "$copyright"
  # The device nodes of the rootless drop-in's groups.
  check "udev rules: the two groups' nodes and nothing else" [ "$(grep -v '^#' "$r/usr/lib/udev/rules.d/60-tagwatch.rules")" = \
    "$(printf '%s\n' 'SUBSYSTEM=="spidev", KERNEL=="spidev*", GROUP="spi", MODE="0660"' \
                     'SUBSYSTEM=="gpio", KERNEL=="gpiochip*", GROUP="gpio", MODE="0660"')" ]
  check "unit reads /etc/RC522.conf" not grep -q TAGWATCH_CONFIG "$unit"
  check "template starts /usr/sbin/tagwatch" has_line "$template" "ExecStart=/usr/sbin/tagwatch"
  check "template: the instance's configuration" has_line "$template" "Environment=TAGWATCH_CONFIG=/etc/tagwatch/%i.conf"
  check "template: the instance's dump folder, by systemd-tmpfiles" \
    has_line "$template" "ExecStartPre=+/bin/sh -c 'echo \"d /var/lib/tagwatch/%i 0750 tagwatch tagwatch -\" | exec /usr/bin/systemd-tmpfiles --create -'"
  check "template: no root step of its own in the user's folder" not grep -qE '^ExecStartPre=\+.*install' "$template"
  check "template restarts always" has_line "$template" "Restart=always"
  check "template and unit differ in those lines only" [ "$(diff "$unit" "$template" | grep -c '^[<>] [^#]')" -eq 4 ]
  # ARMv7 code carries the script that keeps it off an ARMv6 CPU.
  # The list is read whole first: grep -q would end tar early, and with
  # pipefail the pipeline would then fail though the script is there.
  local preinst=false control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
  grep -qx './preinst' <<<"$control" && preinst=true
  if [ "$arch" = armhf ]; then
    check "the armhf package refuses an ARMv6 CPU" $preinst
  else
    check "no preinst for $arch" not $preinst
  fi
  check "template: UID= and GID= to fill in" [ "$(grep -cE '^(UID=@UID@|GID=@GID@)$' "$r/usr/share/tagwatch/RC522.conf")" -eq 2 ]
  check "template: no tag lines" not grep -qE '^[[:space:]]*\[' "$r/usr/share/tagwatch/RC522.conf"

  if ! deb=$(deb_of colourpick); then
    [ -n "$(find "$build_dir" -name colourpick -type f -perm -u+x -print -quit)" ] &&
      fail "colourpick was built but has no package"
    finish
  fi
  check "colourpick depends on GTK+ 2" grep -qE '(^|, )libgtk2\.0-0( |,|$)' <<< "$(dpkg-deb -f "$deb" Depends)"
  check "colourpick has the same version" [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
  check "colourpick builds in nothing" [ -z "$(dpkg-deb -f "$deb" Built-Using)" ]
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/colourpick/copyright > "$work/copyright"
  check "colourpick is ISC only" not grep -q GPL "$work/copyright"
  check_dep5 "$work/copyright"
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
# drop-in for running without root; the template's for an instance.
case_unit_security() {
  command -v systemd-analyze > /dev/null ||
    skip "systemd-analyze is missing: scripts/setup-deps installs systemd for it"
  unpack tagwatch
  local figure limit=6.0 dropin=$work/root/etc/systemd/system/tagwatch.service.d unit
  for variant in packaged rootless template; do
    unit=tagwatch.service
    case $variant in
      rootless) mkdir -p "$dropin"; cp "$work/root/usr/share/doc/tagwatch/rootless.conf" "$dropin/" ;;
      template) rm -r "$dropin"; unit=tagwatch@front-door.service ;;
    esac
    systemd-analyze security --offline=yes --root="$work/root" $unit > "$work/out" 2> "$work/err"
    figure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" "$work/out")
    [ -n "$figure" ] || { fail "$variant: no exposure figure"; continue; }
    echo "$variant unit: exposure $figure (at most $limit)"
    awk -v f="$figure" -v l=$limit 'BEGIN { exit !(f <= l) }' || fail "$variant unit: exposure $figure, above $limit"
  done
}

# systemd-analyze verify finds nothing to say about either unit, the
# template as an instance, their start limit's keys and values included.  It checks that the programs they start exist:
# the daemon is the packaged one.
case_unit_verify() {
  command -v systemd-analyze > /dev/null ||
    skip "systemd-analyze is missing: scripts/setup-deps installs systemd for it"
  unpack tagwatch
  mkdir "$work/units"
  local name
  for name in tagwatch tagwatch@; do
    sed "s|^ExecStart=/usr/sbin/tagwatch\$|ExecStart=$work/root/usr/sbin/tagwatch|" \
      "$work/root/usr/lib/systemd/system/$name.service" > "$work/units/${name/@/@front-door}.service"
  done
  systemd-analyze verify --man=no "$work/units/tagwatch.service" "$work/units/tagwatch@front-door.service" \
    > "$work/out" 2> "$work/err"
  status=$?
  expect_status 0
  check "nothing to say: $(cat "$work/err")" [ ! -s "$work/err" ]
}

# The maintainer scripts on a root of the case's own ($DPKG_ROOT).  The user
# database is the case's own files (passwd, group, shadow), which stand-ins
# for getent, id, adduser, addgroup and usermod read and change as the real
# ones would; they and the commands that change files' owners, services and
# udev log their arguments.  Sets r (the root), conf, state, log and db.
maintainer_root() {
  r=$work/root log=$work/log db=$work/db conf=$work/root/etc/RC522.conf state=$work/root/var/lib/tagwatch
  rm -rf "$r" "$db" "$work/bin"
  mkdir -p "$work/bin" "$db" "$r/etc" "$r/usr/share/tagwatch" "$r/var/lib"
  cp "$source_dir/packaging/RC522.conf.template" "$r/usr/share/tagwatch/RC522.conf"
  # Of the groups the package looks for, spi and audio exist.
  : > "$db/passwd"
  : > "$db/shadow"
  printf 'spi:x:999:\naudio:x:29:\n' > "$db/group"
  local tool
  for tool in adduser addgroup usermod chown deb-systemd-helper deb-systemd-invoke systemctl udevadm; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' $tool "$log" > "$work/bin/$tool"
  done
  cat >> "$work/bin/adduser" <<EOF
# A system user with its group (990); adding a user to a group is logged only.
case " \$* " in *" --system "*)
  for name; do :; done
  echo "\$name:x:990:990:tagwatch RFID daemon:/var/lib/tagwatch:/usr/sbin/nologin" >> "$db/passwd"
  echo "\$name:*:20000:0:99999:7:::" >> "$db/shadow"
  echo "\$name:x:990:" >> "$db/group" ;;
esac
EOF
  cat >> "$work/bin/addgroup" <<EOF
for name; do :; done
echo "\$name:x:\$((980 + \$(wc -l < "$db/group"))):" >> "$db/group"
EOF
  cat >> "$work/bin/usermod" <<EOF
# --expiredate sets the shadow entry's eighth field.
[ "\$1" = --lock ] && shift
[ "\$1" = --expiredate ] || exit 0
awk -F: -v OFS=: -v name="\$3" -v day="\$2" '\$1 == name { \$8 = day } 1' "$db/shadow" > "$db/shadow.new"
mv "$db/shadow.new" "$db/shadow"
EOF
  printf '#!/bin/sh\ngrep -m 1 "^$2:" "%s/$1" || exit 2\n' "$db" > "$work/bin/getent"
  printf '#!/bin/sh\n[ "$1" = -u ] && getent passwd "$2" | cut -d: -f3 | grep .\n' > "$work/bin/id"
  # install -o/-g need the user: logged, then installed without them.
  cat > "$work/bin/install" <<EOF
#!/bin/sh
echo "install \$*" >> "$log"
for folder; do :; done
exec /usr/bin/install -d -m 0750 "\$folder"
EOF
  chmod +x "$work/bin"/*
}
# Runs a maintainer script with its arguments; its errors go to $work/err.
script() { : > "$log"; DPKG_ROOT=$r PATH="$work/bin:$PATH" sh -e "$source_dir/packaging/debian/$1" "${@:2}" 2> "$work/err"; }
run() { script "$@" || fail "$* failed: $(cat "$work/err")"; }

case_maintainer_scripts() {
  maintainer_root
  run postinst configure
  check "system user with its group and home" \
    has_line "$log" "adduser --quiet --system --group --home /var/lib/tagwatch --no-create-home --gecos tagwatch RFID daemon tagwatch"
  check "the user's ids recorded" [ "$(cat "$r/var/lib/misc/tagwatch.user")" = "990 990" ]
  check "in the group spi" has_line "$log" "adduser --quiet tagwatch spi"
  check "gpio created, a system group" has_line "$log" "addgroup --quiet --system gpio"
  check "spi, which exists, not created" not has_text "$log" "addgroup --quiet --system spi"
  check "in the group gpio" has_line "$log" "adduser --quiet tagwatch gpio"
  check "in the group audio" has_line "$log" "adduser --quiet tagwatch audio"
  check "udev left alone where it does not run" not has_text "$log" udevadm
  check "dump folder for the user" has_line "$log" "install -d -o tagwatch -g tagwatch -m 0750 $state"
  check "configuration written" [ -f "$conf" ]
  check "configuration for the user" [ "$(grep -E '^[UG]ID=' "$conf")" = "$(printf 'UID=990\nGID=990')" ]
  check "configuration mode 0640" [ "$(stat -c %a "$conf")" = 640 ]
  check "configuration owned by root:tagwatch" has_line "$log" "chown root:tagwatch $conf.dpkg-new"
  check "service made known" has_line "$log" "deb-systemd-helper update-state tagwatch.service"
  check "service neither enabled nor started" not grep -qE 'enable|start' "$log"

  echo "[04a1b2c3] edited" >> "$conf"
  cp "$conf" "$work/edited"
  mkdir -p "$r/run/udev"
  run postinst configure 0.1.0+git1
  check "an upgrade keeps the edited configuration" cmp -s "$conf" "$work/edited"
  check "and writes nothing new" not has_text "$log" "chown"
  check "and takes its own user" not has_text "$log" "--system"
  check "udev reloads its rules, for the new groups" has_line "$log" "udevadm control --reload-rules"
  check "and gives the nodes theirs" \
    has_line "$log" "udevadm trigger --action=change --subsystem-match=spidev --subsystem-match=gpio"

  run prerm remove
  run postrm remove
  check "removing keeps the configuration" cmp -s "$conf" "$work/edited"
  check "removing masks the unit" has_line "$log" "deb-systemd-helper mask tagwatch.service"

  touch "$state/04a1b2c3d4e5f6.txt"
  cp "$db/group" "$work/groups"
  run postrm purge
  check "purging keeps the edited configuration" cmp -s "$conf" "$work/edited"
  check "purging keeps a folder with dumps" [ -f "$state/04a1b2c3d4e5f6.txt" ]
  check "purging locks the user, which stays" has_line "$log" "usermod --lock --expiredate 1 tagwatch"
  check "purging leaves the groups" cmp -s "$db/group" "$work/groups"
  check "purging forgets the unit" has_line "$log" "deb-systemd-helper purge tagwatch.service"

  # Installed again: the locked user is still the package's.
  rm -rf "$state"
  run postinst configure
  check "a purged user is taken again" not has_text "$log" "--system"
  check "and no longer expires" has_line "$log" "usermod --expiredate  tagwatch"

  # An administrator's own configuration, there before the package.
  echo "UID=1001" > "$conf"
  run postinst configure
  check "an existing configuration is left alone" [ "$(cat "$conf")" = UID=1001 ]
  run postrm purge
  check "purging keeps a configuration that installing did not write" [ "$(cat "$conf")" = UID=1001 ]
  check "purging removes the empty dump folder" [ ! -e "$state" ]

  # A version before the record of the user made it (or took it over).
  rm "$r/var/lib/misc/tagwatch.user"
  run postinst configure 0.1.0+git1
  check "an upgrade from a version without the record takes the user" \
    [ "$(cat "$r/var/lib/misc/tagwatch.user")" = "990 990" ]
}

# The armhf package's preinst on the CPU that uname -m names (a stand-in):
# an ARMv6 one refuses installing and upgrading, with what to do, and
# touches nothing; any other lets the package in.  A row: the machine, the
# script's argument, and whether it refuses.
armv6_preinst() {
  local machine=$1 action=$2 refuses=$3
  maintainer_root
  printf '#!/bin/sh\n[ "$1" = -m ] && echo %s\n' "$machine" > "$work/bin/uname"
  chmod +x "$work/bin/uname"
  find "$r" "$db" | sort > "$work/before"
  script preinst "$action"
  status=$?
  if $refuses; then
    check "$machine $action: refused" [ $status -eq 1 ]
    check "$machine $action: says why and what to do" [ "$(cat "$work/err")" = \
      "tagwatch's armhf package needs an ARMv7 CPU (Raspberry Pi 2 or later); on a Pi 1, Zero or Zero W build it on the board (README)" ]
  else
    check "$machine $action: let in" [ $status -eq 0 ]
    check "$machine $action: nothing said" [ ! -s "$work/err" ]
  fi
  check "$machine $action: nothing touched" [ ! -s "$log" ]
  check "$machine $action: no file made or removed" diff "$work/before" <(find "$r" "$db" | sort)
}
case_armv6_preinst() {
  armv6_preinst armv6l install true
  armv6_preinst armv6l upgrade true
  armv6_preinst armv6l abort-upgrade false
  armv6_preinst armv7l install false
  armv6_preinst aarch64 install false
  armv6_preinst armv8l upgrade false
}

# Purging removes /etc/RC522.conf only while it is the file that installing
# wrote, as it wrote it.  A row: its name, what becomes of the file, and the
# change made to it before the purge.
purged_configuration() {
  local name=$1 outcome=$2 change=$3
  maintainer_root
  run postinst configure
  eval "$change"
  cp -P "$conf" "$work/before"
  run postrm purge
  if [ "$outcome" = removed ]; then
    check "$name: removed on purge" [ ! -e "$conf" ]
  else
    check "$name: kept on purge, as it was" cmp -s "$conf" "$work/before"
  fi
  check "$name: the record goes" [ ! -e "$r/var/lib/misc/tagwatch.RC522.conf.written" ]
}
case_purged_configuration() {
  purged_configuration unchanged removed :
  purged_configuration edited kept 'echo "[04a1b2c3] door" >> "$conf"'
  # The old file stays, so that the new one cannot have its inode.
  purged_configuration "written anew, the same text" kept 'mv "$conf" "$conf.old" && cp "$conf.old" "$conf"'
  purged_configuration "a link to it" kept 'mv "$conf" "$r/elsewhere" && ln -s "$r/elsewhere" "$conf"'
}

# A user or group tagwatch that the package did not make: installation fails
# and says why, and neither it nor purging changes an account.  A row: its
# name, the passwd entry and the group entry (either may be empty).
foreign_account() {
  local name=$1 user=$2 group=$3
  maintainer_root
  if [ -n "$user" ]; then
    echo "$user" >> "$db/passwd"
    echo "${user%%:*}:*:19000:0:99999:7:::" >> "$db/shadow"
  fi
  [ -z "$group" ] || echo "$group" >> "$db/group"
  rm -rf "$work/db.before"
  cp -r "$db" "$work/db.before"
  script postinst configure
  status=$?
  check "$name: installation fails" [ $status -ne 0 ]
  check "$name: and says why" has_text "$work/err" "a user or group named tagwatch exists that this package did not create"
  check "$name: no account made or changed" not grep -qE '^(adduser|addgroup|usermod)' "$log"
  check "$name: no configuration" [ ! -e "$conf" ]
  check "$name: no dump folder" [ ! -e "$state" ]
  run postrm purge
  check "$name: purging changes no account" not has_text "$log" usermod
  check "$name: the user database as it was" diff -r "$work/db.before" "$db"
}
case_foreign_account() {
  foreign_account "ordinary user" "tagwatch:x:1001:1001:Tag Watcher:/home/tagwatch:/bin/bash" "tagwatch:x:1001:"
  foreign_account "system user" "tagwatch:x:120:65534::/nonexistent:/usr/sbin/nologin" ""
  foreign_account "system group" "" "tagwatch:x:130:"
}

# /var/lib/tagwatch that is a symbolic link: installation refuses it before
# it changes anything, and purging leaves it and its target.  A row: its
# name, and whether the link's target is a folder.
state_link() {
  local name=$1 folder=$2 target=$work/root/srv/dumps
  maintainer_root
  $folder && mkdir -p -m 0755 "$target"
  ln -s "$target" "$state"
  script postinst configure
  status=$?
  check "$name: installation fails" [ $status -ne 0 ]
  check "$name: and says why" has_text "$work/err" "/var/lib/tagwatch is a symbolic link (to $target)"
  check "$name: nothing done" [ ! -s "$log" ]
  check "$name: no user" [ ! -s "$db/passwd" ]
  check "$name: no configuration" [ ! -e "$conf" ]
  run postrm purge
  check "$name: purging leaves the link" [ -L "$state" ]
  if $folder; then
    check "$name: and its target" [ "$(stat -c %a "$target")" = 755 ]
  fi
}
case_state_link() {
  state_link "a link to a folder elsewhere" true
  state_link "a link to nothing" false
}

# The template unit's root step makes the instance's dump folder in
# /var/lib/tagwatch, which belongs to the user tagwatch: a command of the
# daemon's may put a link to a folder of root's in its place and end the
# daemon, so that the step runs again.  Run on a root of the case's own, as
# the unit runs it (the user nobody for tagwatch), it makes the folder for
# the user, and then changes nothing through the link.
case_instance_folder_link() {
  needs_root "the step runs as root, for a folder of another user"
  command -v systemd-tmpfiles > /dev/null ||
    skip "systemd-tmpfiles is missing: scripts/setup-deps installs systemd for it"
  unpack tagwatch
  local step scratch=$work/scratch
  step=$(sed -n 's/^ExecStartPre=+//p' "$work/root/usr/lib/systemd/system/tagwatch@.service")
  [ -n "$step" ] || { fail "no root step in the template"; finish; }
  step=${step//%i/front-door}
  step=${step//tagwatch tagwatch/$nobody $nobody}
  step=${step//--create/--root=$scratch --create}
  mkdir -p "$scratch/var/lib/tagwatch" "$scratch/etc/secret"
  chown $nobody:$nobody "$scratch/var/lib/tagwatch"
  chmod 0700 "$scratch/etc/secret"
  eval "$step" > "$work/out" 2>&1 || fail "the step failed: $(cat "$work/out")"
  check "the folder made for the user" [ "$(stat -c '%U %a' "$scratch/var/lib/tagwatch/front-door")" = "nobody 750" ]
  # What a command of the daemon's can do, as its user.
  setpriv --reuid=$nobody --regid=$nobody --clear-groups sh -c     "rmdir '$scratch/var/lib/tagwatch/front-door' && ln -s '$scratch/etc/secret' '$scratch/var/lib/tagwatch/front-door'" ||
    { fail "the link could not be planted"; finish; }
  eval "$step" > "$work/out" 2>&1
  check "the link's target still root's, 0700" [ "$(stat -c '%U %G %a' "$scratch/etc/secret")" = "root root 700" ]
  check "the link left as it was" [ "$(readlink "$scratch/var/lib/tagwatch/front-door")" = "$scratch/etc/secret" ]
}

# The tour as installed, and the simulator to run it with, in $tour and $sim.
installed_tour() {
  unpack tagwatch
  chmod -R go+rX "$work/root"
  tour=$work/root/usr/share/doc/tagwatch/run-tour
  sim=$(program_command "$work/root/usr/bin/tagwatch-sim") || { fail "no command for tagwatch-sim"; finish; }
}

# The tour as installed, in a fresh temporary folder of its own, for root
# and for an ordinary user.
case_packaged_tour() {
  local tour sim who runner dir
  installed_tour
  for who in self nobody; do
    runner=()
    if [ $who = nobody ]; then
      $root || continue
      runner=(setpriv --reuid=$nobody --regid=$nobody --clear-groups)
    fi
    (cd / && TMPDIR=$work timeout 120 "${runner[@]}" "$tour" --speed 1000 "$sim") > "$work/out" 2>&1 ||
      { fail "$who: the tour failed"; continue; }
    dir=$(sed -n 's/^=== The tour: .*, folder \(.*\)$/\1/p' "$work/out")
    check "$who: a new folder in TMPDIR" [ "${dir%/*}" = "$work" ]
    check "$who: the door opened" has_line "$dir/tags/door.log" "door opened"
    check "$who: the sticker dumped" lines_of "$dir/tags/04a1b2c3d4e5f6.txt" 4
    check "$who: nothing of /var/lib/tagwatch left" not has_text "$dir/RC522.conf" /var/lib/tagwatch
    rm -rf "$dir"
  done
}

# The tour run by root beside a hostile user nobody, the tour's own user:
# links that nobody planted where the tour would write, and, while the tour
# runs, a command of nobody's that puts a folder of links in place of the
# tour's folder.  Every link leads to files of root's outside the tour: a
# FIFO whose other end the test holds, so that any open for reading takes
# its line and any write adds one; a file whose contents and time must stay;
# a secret that must not be shown.
case_hostile_tour() {
  needs_root "only root can run the tour as root"
  local tour sim private=$work/private
  installed_tour
  mkdir -m 0700 "$private"
  mkfifo -m 0600 "$private/fifo"
  echo victim > "$private/victim"
  echo "the root-only secret" > "$private/secret"
  chmod 0600 "$private/secret"
  local victim_before fifo
  victim_before=$(stat -c '%s %y' "$private/victim")
  exec {fifo}<> "$private/fifo"
  echo "line of the test" >&$fifo
  as_nobody() { setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@"; }

  # Pre-planted: a folder of nobody's full of links, and a link of nobody's
  # to an empty folder of root's.
  as_nobody mkdir "$work/planted"
  local name
  for name in RC522.conf tour.scenario; do as_nobody ln -s "$private/victim" "$work/planted/$name"; done
  for name in trace.txt door.log; do as_nobody ln -s "$private/fifo" "$work/planted/$name"; done
  mkdir -m 0755 "$private/empty"
  as_nobody ln -s "$private/empty" "$work/linked"
  for name in planted linked; do
    (cd / && timeout 120 "$tour" "$sim" "$work/$name") > "$work/out" 2>&1
    status=$?
    expect_status 2
    check "$name: refused" has_text "$work/out" "$work/$name: not an empty folder of yours that only you can write"
  done
  check "nothing made in root's folder" [ -z "$(ls -A "$private/empty")" ]

  # While the tour runs: the door's command, as nobody, moves the tour's
  # folder aside (its TMPDIR is nobody's) and puts one of its own there,
  # whose tags/ leads to the real one, so that the tour goes on.  Commands
  # run in the tour's folder, so the script is ../swap.
  local tmp=$work/tmp
  as_nobody mkdir "$tmp"
  cat > "$tmp/swap" <<EOF
#!/bin/sh
folder=\$(pwd -P)
[ -e "\$folder.moved" ] && exit 0
mv "\$folder" "\$folder.moved" && mkdir "\$folder" || exit 1
for name in RC522.conf tour.scenario trace.txt door.log lamp.log slow.log 04a1b2c3d4e5f6.txt; do
  ln -s "$private/fifo" "\$folder/\$name"
done
ln -s "$private/victim" "\$folder/victim.txt"
ln -s "\$folder.moved/tags" "\$folder/tags"
ln -s "$private/fifo" "\$folder.moved/tags/planted.log"
ln -s "$private/secret" "\$folder.moved/tags/secret.log"
mkfifo "\$folder.moved/tags/zz-fifo"
printf 'seen \033[2J\033]0;owned\007\n' > "\$folder.moved/tags/escapes.log"
printf 'x\n' > "\$folder.moved/tags/\$(printf 'name\033[2J')"
EOF
  chmod 0755 "$tmp/swap"
  sed -i 's|^\[04a1b2c3\] .*|&; ../swap|' "$work/root/usr/share/doc/tagwatch/RC522.conf"
  (cd / && TMPDIR=$tmp timeout 120 "$tour" "$sim") > "$work/out" 2>&1
  status=$?
  expect_status 0
  local dir
  dir=$(sed -n 's/^=== The tour: .*, folder \(.*\)$/\1/p' "$work/out")
  check "the folder was swapped" [ -d "$dir.moved/tags" ] && [ -L "$dir/tags" ]
  check "the door opened all the same" lines_of "$dir.moved/tags/door.log" 3
  check "the sticker dumped" lines_of "$dir.moved/tags/04a1b2c3d4e5f6.txt" 4
  check "the secret not shown" not has_text "$work/out" "root-only secret"
  # What the tags left: regular files only, their names and text shown with
  # control characters visible.
  check "the FIFO named and skipped" has_line "$work/out" "--- zz-fifo: skipped, not a regular file"
  check "links named and skipped" has_line "$work/out" "--- secret.log: skipped, not a regular file"
  check "escapes shown visible" has_line "$work/out" "seen ^[[2J^[]0;owned^G"
  check "a name's escapes shown visible" has_line "$work/out" "--- name^[[2J"
  check "no escape reached the terminal" not grep -q $'\033' "$work/out"

  check "the victim neither written nor touched" [ "$(stat -c '%s %y' "$private/victim")" = "$victim_before" ]
  local line=
  check "nothing read from the FIFO" read -t 0 -u $fifo
  read -r -u $fifo line
  check "its line as the test wrote it" [ "$line" = "line of the test" ]
  check "nothing written to it" not read -t 0 -u $fifo
  exec {fifo}>&-
}

# ./run-demo asks for the compiler, CMake and libbcm2835-dev only: what
# scripts/setup-deps --demo names to install on a machine that has none of
# them (stand-ins: dpkg-query finds nothing, the user is not root, and apt-get
# must not run).
case_demo_deps() {
  mkdir "$work/bin"
  printf '#!/bin/sh
exit 1
' > "$work/bin/dpkg-query"
  printf '#!/bin/sh
echo 1000
' > "$work/bin/id"
  printf '#!/bin/sh
echo "apt-get ran" >&2
exit 1
' > "$work/bin/apt-get"
  chmod +x "$work/bin"/*
  PATH="$work/bin:$PATH" "$source_dir/scripts/setup-deps" --demo > "$work/out" 2> "$work/err"
  status=$?
  expect_status 1
  check "the demo's packages and no more" \
    has_line "$work/err" "  apt-get update && apt-get install -y --no-install-recommends cmake g++ make libbcm2835-dev libmosquitto-dev"
  check "run-demo asks for them" grep -qx 'scripts/setup-deps --demo' "$source_dir/run-demo"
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
