# Sourced by the test harness: a private CUPS scheduler with a PDF printer as the default printer
# of this run, when CUPS and its PDF backend are installed. The scheduler listens only on a socket
# in the build tree; the tests read what was printed from QUORBIN_PDF_DIR. Where CUPS is absent
# nothing is started and the tests check that printing fails.
CUPS_ROOT="$BUILD_DIR/cups"
CUPS_PDF_BACKEND=/usr/lib/cups/backend/cups-pdf
CUPS_PDF_PPD=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd

# cups_start: writes the configuration, starts cupsd and makes the PDF printer the default.
cups_start() {
  command -v cupsd >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
  if ! command -v cupsd >/dev/null 2>&1 || [ ! -x "$CUPS_PDF_BACKEND" ] || [ ! -f "$CUPS_PDF_PPD" ] ||
     [ ! -w /etc/cups ]; then
    return 0
  fi
  rm -rf "$CUPS_ROOT"
  mkdir -p "$CUPS_ROOT"/{etc/ppd,spool,cache,state,log,tmp,pdf,pdfspool}
  chmod 1777 "$CUPS_ROOT"/tmp "$CUPS_ROOT"/pdf "$CUPS_ROOT"/pdfspool
  cat > "$CUPS_ROOT/etc/cupsd.conf" <<CONF
Listen $CUPS_ROOT/cups.sock
LogLevel warn
WebInterface No
Browsing No
DefaultAuthType None
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
CONF
  cat > "$CUPS_ROOT/etc/cups-files.conf" <<CONF
ServerRoot $CUPS_ROOT/etc
RequestRoot $CUPS_ROOT/spool
CacheDir $CUPS_ROOT/cache
StateDir $CUPS_ROOT/state
TempDir $CUPS_ROOT/tmp
ErrorLog $CUPS_ROOT/log/error_log
AccessLog $CUPS_ROOT/log/access_log
PageLog $CUPS_ROOT/log/page_log
SystemGroup root
CONF
  # The PDF backend reads its settings from /etc/cups by the name in the device URI: one file of
  # this build tree's own, removed again by cups_stop.
  CUPS_PDF_NAME="quorbin$(printf '%s' "$BUILD_DIR" | md5sum | cut -c1-8)"
  cat > "/etc/cups/cups-pdf-$CUPS_PDF_NAME.conf" <<CONF
Out $CUPS_ROOT/pdf
AnonDirName $CUPS_ROOT/pdf
Spool $CUPS_ROOT/pdfspool
Log $CUPS_ROOT/log
Grp root
CONF
  cupsd -f -c "$CUPS_ROOT/etc/cupsd.conf" -s "$CUPS_ROOT/etc/cups-files.conf" </dev/null >/dev/null 2>&1 &
  CUPSD_PID=$!
  export CUPS_SERVER="$CUPS_ROOT/cups.sock"
  local i
  for i in $(seq 50); do
    lpstat -r 2>/dev/null | grep -q 'is running' && break
    sleep 0.1
  done
  if lpadmin -p QuorbinPDF -v "cups-pdf:/$CUPS_PDF_NAME" -E -P "$CUPS_PDF_PPD" >/dev/null 2>&1 &&
     lpadmin -d QuorbinPDF >/dev/null 2>&1; then
    export QUORBIN_PDF_DIR="$CUPS_ROOT/pdf"
  else
    echo "cups: the PDF printer could not be set up; printing tests expect no printer" >&2
  fi
}

# cups_stop: stops the scheduler this run started and removes the backend's settings file.
cups_stop() {
  if [ -n "${CUPSD_PID:-}" ]; then
    kill "$CUPSD_PID" 2>/dev/null || true
    wait "$CUPSD_PID" 2>/dev/null || true
  fi
  [ -n "${CUPS_PDF_NAME:-}" ] && rm -f "/etc/cups/cups-pdf-$CUPS_PDF_NAME.conf"
  return 0
}
