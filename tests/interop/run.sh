#!/usr/bin/env bash
# Writes the sample calendar and reads it back with one calendar parser.
#   run.sh icaljs|python SAMPLE_PROGRAM WORK_DIR
# ical.js is installed from the lock file on every run, so a registry that
# cannot be reached fails the check instead of skipping it.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: run.sh icaljs|python SAMPLE_PROGRAM WORK_DIR" >&2
  exit 2
fi
reader=$1 sample=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "interop ($reader): $*" >&2
  exit 1
}

mkdir -p "$work"
rm -f "$work/calendar.ics" "$work/expected.json"
"$sample" "$work" || fail "the sample program failed"

case $reader in
  icaljs)
    command -v node >/dev/null || fail "node is not installed (scripts/setup installs it)"
    command -v npm >/dev/null || fail "npm is not installed (scripts/setup installs it)"
    cp "$here/package.json" "$here/package-lock.json" "$here/check_icaljs.mjs" "$work/"
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error \
        --fetch-retries=1 --fetch-timeout=60000) \
      || fail "npm ci could not install ical.js from the lock file (is the npm registry reachable?)"
    [ -f "$work/node_modules/ical.js/package.json" ] || fail "ical.js is missing after npm ci"
    node "$work/check_icaljs.mjs" "$work/calendar.ics" "$work/expected.json"
    ;;
  python)
    # Debian's interpreter: the python3-icalendar package installs there, and
    # a python3 earlier on PATH (a virtualenv, pyenv) may not have it.
    python=/usr/bin/python3
    [ -x "$python" ] || python=$(command -v python3) || fail "python3 is not installed"
    "$python" -c "import icalendar" 2>/dev/null \
      || fail "$python cannot import icalendar (install python3-icalendar)"
    "$python" "$here/check_icalendar.py" "$work/calendar.ics" "$work/expected.json"
    ;;
  *)
    fail "unknown reader (want icaljs or python)"
    ;;
esac
