#!/usr/bin/env bash
# Runs the print programs in the console engine and checks what reached the printer: with
# QUORBIN_PDF_DIR set (the harness's PDF printer) the text of the three documents and the drawn
# page's pixels; without it, that every printing primitive fails. Usage: printRun.sh BIN print.st WORK
set -euo pipefail
bin=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Builds the image and runs one program; its answer (0 or a step number) is the exit status.
# Each step has a time limit well inside the test's, and a step that overruns says so (status 124).
run_program() {
  local selector=$1 image="$work/$1.im"
  shift
  timeout 60 wine "$bin/stimage.exe" -o "$(winepath -w "$image")" --run "PrintTest class>>$selector" \
       "$(winepath -w "$source")" >"$work/$selector.build" 2>&1 || fail "$selector: image not built within 60 s"
  local status=0
  timeout 60 wine "$bin/qrntoec.exe" -noherald "$(winepath -w "$image")" "$@" </dev/null \
      >"$work/$selector.out" 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail "$selector: the engine did not end within 60 s: $(cat "$work/$selector.out")"
  [ "$status" -eq 0 ] || fail "$selector answered step $status: $(cat "$work/$selector.out")"
}

text="$work/lines.txt"
{
  printf 'QUORBIN TEXT FILE first line\n'
  printf 'second\tline with a tab\n'
  printf '\fafter the form feed\n'
} >"$text"

if [ -z "${QUORBIN_PDF_DIR:-}" ]; then
  run_program absent "$(winepath -w "$text")"
  echo "no printer: every printing primitive failed as expected"
  exit 0
fi
# A machine without CUPS: a Wine prefix of its own that never saw a printer, and a scheduler
# that cannot be reached (the harness's prefix keeps the printers it once saw).
bare="$work/bare-prefix"
trap 'WINEPREFIX="$bare" wineserver -k 2>/dev/null || true' EXIT
if WINEPREFIX="$bare" CUPS_SERVER="$work/no-scheduler.sock" timeout 60 wineboot -i >/dev/null 2>&1; then
  WINEPREFIX="$bare" CUPS_SERVER="$work/no-scheduler.sock" run_program absent "$(winepath -w "$text")"
  WINEPREFIX="$bare" wineserver -k 2>/dev/null || true
  rm -rf "$bare"
else
  echo "no bare Wine prefix could be made; the no-printer case is left to runs without CUPS" >&2
fi

pdfs="$QUORBIN_PDF_DIR"
before=$(ls "$pdfs" | wc -l)
run_program page
postscript="$work/page.ps"
printf '%%!PS\n/Helvetica findfont 24 scalefont setfont\n72 500 moveto (QUORBIN POSTSCRIPT) show\nshowpage\n' >"$postscript"
run_program textFile "$(winepath -w "$postscript")" "$(winepath -w "$text")"

# The queue converts in the background: wait (at most 60 s) for the three documents to be complete.
done_printing=
for _ in $(seq 120); do
  if [ "$(ls "$pdfs"/*.pdf 2>/dev/null | wc -l)" -ge $((before + 3)) ] && jobs=$(lpstat -o 2>&1) && [ -z "$jobs" ]; then
    done_printing=1
    break
  fi
  sleep 0.5
done
[ -n "$done_printing" ] || fail "the printer did not finish three documents within 60 s: $(ls "$pdfs"); queue: $(lpstat -o 2>&1)"
page=$(ls -t "$pdfs"/*quorbin_page*.pdf 2>/dev/null | head -1)
textpdf=$(ls -t "$pdfs"/*PRINTER_OUTPUT*.pdf 2>/dev/null | head -1)
[ -n "$page" ] || fail "no PDF of the drawn page in $pdfs: $(ls "$pdfs")"
[ -n "$textpdf" ] || fail "no PDF of the text file in $pdfs: $(ls "$pdfs")"
pspdf=$(ls -t "$pdfs"/*POSTSCRIPT_OUTPUT*.pdf 2>/dev/null | head -1)
[ -n "$pspdf" ] || fail "no PDF of the PostScript file in $pdfs: $(ls "$pdfs")"
pdftotext "$pspdf" "$work/ps.txt"
grep -q 'QUORBIN POSTSCRIPT' "$work/ps.txt" || fail "PostScript file: $(cat "$work/ps.txt")"

pdftotext -layout "$page" "$work/page.txt"
grep -q 'QUORBIN PRINTED PAGE' "$work/page.txt" || fail "page text: $(cat "$work/page.txt")"
pdftotext -layout "$textpdf" "$work/text.txt"
grep -q 'QUORBIN TEXT FILE first line' "$work/text.txt" || fail "text file: $(cat "$work/text.txt")"
grep -q 'second.*line with a tab' "$work/text.txt" || fail "text file tab line: $(cat "$work/text.txt")"
grep -q 'after the form feed' "$work/text.txt" || fail "text file form feed: $(cat "$work/text.txt")"
[ "$(pdfinfo "$textpdf" | sed -n 's/^Pages: *//p')" = 2 ] || fail "the form feed did not start a second page"

# The page at 72 dpi: one pixel a point, so the filled block (300,400)-(500,500) is black and
# the checkered image at (72,200) has both black and white squares.
pdftoppm -r 72 -gray "$page" "$work/page"
python3 - "$work"/page*.pgm <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
parts = data.split(b'\n', 3)
w, h = map(int, parts[1].split())
pixels = parts[3]
def at(x, y): return pixels[y * w + x]
block = [at(x, y) for x in range(320, 480, 10) for y in range(420, 480, 10)]
assert max(block) < 64, ('filled block not black', block)
assert at(150, 300) > 200, 'outside the drawing is not white'
image = [at(x, y) for x in range(76, 132, 8) for y in range(204, 260, 8)]
assert min(image) < 64 and max(image) > 192, ('image squares', image)
PY
echo "printed: $(basename "$page"), $(basename "$textpdf"), $(basename "$pspdf")"
