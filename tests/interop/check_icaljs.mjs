// Reads a calendar with ical.js and compares its events with the expected ones.
//   node check_icaljs.mjs calendar.ics expected.json
import { readFileSync } from 'node:fs';
import ICAL from 'ical.js';

const [icsPath, expectedPath] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(expectedPath, 'utf8'));
const text = readFileSync(icsPath, 'utf8');

const failures = [];
function check(what, got, want) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) failures.push(`${what}: got ${g}, want ${w}`);
}

const calendar = new ICAL.Component(ICAL.parse(text));
check('calendar name', calendar.name, 'vcalendar');
check('VERSION', calendar.getFirstPropertyValue('version'), '2.0');
check('PRODID starts', String(calendar.getFirstPropertyValue('prodid')).startsWith('-//'), true);

const fields = (t) => [t.year, t.month, t.day, t.hour, t.minute, t.second];
const events = calendar.getAllSubcomponents('vevent');
check('event count', events.length, expected.length);
events.forEach((ev, i) => {
  const want = expected[i];
  if (!want) return;
  const at = `event ${i} (UID ${JSON.stringify(want.uid)})`;
  const event = new ICAL.Event(ev);
  check(`${at} UID`, ev.getFirstPropertyValue('uid'), want.uid);
  check(`${at} SUMMARY`, event.summary, want.summary);
  check(`${at} DESCRIPTION`, event.description, want.description);
  check(`${at} COLOR`, ev.getFirstPropertyValue('color'), want.color);
  check(`${at} DTSTART`, fields(event.startDate), want.start);
  check(`${at} DTEND`, fields(event.endDate), want.end);
  check(`${at} DTSTAMP`, fields(ev.getFirstPropertyValue('dtstamp')), want.start);
  check(`${at} DTSTART floating`, event.startDate.zone === ICAL.Timezone.localTimezone, true);
  check(`${at} property count`, ev.getAllProperties().length, 7);
});

if (failures.length > 0) {
  for (const f of failures) console.error(`ical.js: ${f}`);
  process.exit(1);
}
console.log(`ical.js read ${events.length} events as written`);
