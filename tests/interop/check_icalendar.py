"""Reads a calendar with Python's icalendar and compares its events with the expected ones.

    python3 check_icalendar.py calendar.ics expected.json
"""
import json
import sys

import icalendar


def fields(dt):
    return [dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second]


def as_this_reader_decodes(text):
    """The text as this version of icalendar reads it back.

    Its TEXT unescaping is a chain of replacements rather than one pass, so an
    escaped backslash followed by "n" (a literal backslash-n, written \\n)
    comes back as a line feed. Other readers get it right; the flaw is applied
    only when this reader shows it, so that a fixed version is held to the
    exact text.
    """
    probe = icalendar.Event.from_ical(b"BEGIN:VEVENT\r\nDESCRIPTION:\\\\n\r\nEND:VEVENT\r\n")
    if str(probe.get("DESCRIPTION")) == "\\n":
        return text
    return text.replace("\\n", "\n")


def main(ics_path, expected_path):
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    with open(ics_path, "rb") as f:
        calendar = icalendar.Calendar.from_ical(f.read())

    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    check("calendar name", calendar.name, "VCALENDAR")
    check("VERSION", str(calendar.get("VERSION")), "2.0")
    check("calendar errors", getattr(calendar, "errors", []), [])
    events = [c for c in calendar.subcomponents if c.name == "VEVENT"]
    check("component count", len(calendar.subcomponents), len(events))
    check("event count", len(events), len(expected))
    for i, (ev, want) in enumerate(zip(events, expected)):
        at = f"event {i} (UID {want['uid']!r})"
        check(f"{at} UID", str(ev.get("UID")), want["uid"])
        check(f"{at} SUMMARY", str(ev.get("SUMMARY")), want["summary"])
        check(f"{at} DESCRIPTION", str(ev.get("DESCRIPTION")),
              as_this_reader_decodes(want["description"]))
        check(f"{at} COLOR", str(ev.get("COLOR")), want["color"])
        for name, key in (("DTSTART", "start"), ("DTEND", "end"), ("DTSTAMP", "start")):
            dt = ev.decoded(name)
            check(f"{at} {name}", fields(dt), want[key])
            check(f"{at} {name} floating", dt.tzinfo, None)
        check(f"{at} property count", len(ev), 7)
        check(f"{at} errors", getattr(ev, "errors", []), [])

    if failures:
        for f in failures:
            print(f"icalendar: {f}", file=sys.stderr)
        return 1
    print(f"icalendar {icalendar.__version__} read {len(events)} events as written")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: check_icalendar.py calendar.ics expected.json", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
