#!/usr/bin/env bash
# colourpick-test.sh CASE COLOURPICK WM_CLOSE SCREENSHOT
# Runs colourpick in a private Xvfb, ends its dialog the way CASE says and
# checks what it printed and its exit status. A screenshot of the dialog just
# before it ends is kept at SCREENSHOT for a person to look at.
set -euo pipefail

case_name=$1 colourpick=$2 wm_close=$3 screenshot=$4
title="Colour Chooser"

work=$(mktemp -d)
xvfb_pid= app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL ($case_name): $*" >&2
    exit 1
}

# Xvfb picks a free display number itself and writes it once it accepts
# connections, so parallel runs never meet.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    grep -q '^[0-9]' "$work/display" 2>/dev/null && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.1
done
grep -q '^[0-9]' "$work/display" || fail "Xvfb gave no display number"
display=:$(head -n1 "$work/display")

# GTK's own options reach gtk_init: the display comes only from --display,
# and any GTK warning or critical aborts the run.
unset DISPLAY
timeout 60 "$colourpick" --display "$display" --g-fatal-warnings >"$work/out" 2>"$work/err" &
app_pid=$!
export DISPLAY=$display

window=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n1) ||
    fail "no window titled \"$title\"; stderr: $(cat "$work/err")"
timeout 10 xdotool windowfocus --sync "$window" || fail "cannot give the dialog the focus"

shoot() {
    xwd -root -silent | convert xwd:- "png:$1"
}

# Waits, bounded, until the dialog on screen differs from the screenshot $1.
await_change() {
    for _ in $(seq 100); do
        shoot "$work/now.png"
        # compare prints the count of differing pixels.
        [[ $(compare -metric AE "$1" "$work/now.png" null: 2>&1 || true) =~ ^[1-9] ]] && return 0
        sleep 0.1
    done
    fail "the dialog did not change"
}

# The screenshot for a person to look at: the dialog fully drawn, with
# whatever colour the case chose.
keep_screenshot() {
    sleep 0.5
    shoot "$screenshot"
}

expected_out=
case $case_name in
close)
    keep_screenshot
    "$wm_close" "$window"
    expected_out="Dialog Exit."
    ;;
escape)
    # GtkDialog turns Escape into a close request, not into Cancel.
    keep_screenshot
    xdotool key Escape
    expected_out="Dialog Exit."
    ;;
cancel)
    keep_screenshot
    xdotool key alt+c
    ;;
ok)
    keep_screenshot
    xdotool key alt+o
    ;;
default)
    # OK is the dialog's default button.
    keep_screenshot
    xdotool key Return
    ;;
colour-name)
    xdotool key alt+n ctrl+a type '#3366cc'
    xdotool key Tab
    # The new colour shows in the swatch; nowhere else does the dialog
    # draw this exact colour.
    shown=
    for _ in $(seq 100); do
        shoot "$work/now.png"
        colours=$(convert "$work/now.png" -format %c histogram:info:-)
        [[ $colours == *"#3366CC"* ]] && shown=yes && break
        sleep 0.1
    done
    [ -n "$shown" ] || fail "the colour typed in was not taken"
    keep_screenshot
    xdotool key alt+o
    ;;
colour-click)
    # A click inside the triangle of the colour wheel.
    shoot "$work/before.png"
    xdotool mousemove --window "$window" 90 100 click 1
    await_change "$work/before.png"
    keep_screenshot
    xdotool key alt+o
    ;;
*)
    fail "unknown case"
    ;;
esac

status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 124 ] && fail "colourpick did not end"
out=$(od -An -c "$work/out")
[ "$(cat "$work/out")" = "$expected_out" ] && [ "$(wc -c <"$work/out")" = "${#expected_out}" ] ||
    fail "printed [$out], expected \"$expected_out\" exactly; stderr: $(cat "$work/err")"
[ "$status" = 0 ] || fail "exit status $status; stderr: $(cat "$work/err")"
echo "PASS ($case_name): printed \"$expected_out\", exit status 0"
