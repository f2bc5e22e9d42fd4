// iCalendar (RFC 5545) component trees and their serializer.
//
// A CalendarComponent tree is a plain value owned by whoever built it;
// encodeICal touches only the tree and the sink, so distinct trees may be
// written from any number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/io.hpp"

namespace kerbday {

// One node of a calendar: a type name ("VCALENDAR", "VEVENT"), properties by
// name (a name may carry parameters, "DTSTART;VALUE=DATE-TIME"), and children
// written in the order they were added.
struct CalendarComponent {
  std::string name;
  std::map<std::string, std::string> properties;  // ordered by octets of the name
  std::vector<std::unique_ptr<CalendarComponent>> children;
};

// Writes c and its children as content lines to sink: BEGIN, properties in
// octet order of their names, children, END. Values are written as TEXT:
// escaped (\\ \; \,), every line break (LF, CR LF, a lone CR) as \n, other
// C0 and C1 controls and DEL left out, HTAB kept, and each maximal subpart of
// a sequence that is not UTF-8 replaced by U+FFFD; valid text without controls
// is written as it is. Lines longer than 73 octets are folded without parting
// a UTF-8 character, and every physical line ends in CR LF and holds at most
// 75 octets.
// Each content line goes to the sink in one Write as soon as it is made;
// failed writes are ignored and writing goes on.
void encodeICal(Writer& sink, const CalendarComponent& c);

// The 15-character local date-time text of t's clock fields, fractions of a
// second dropped: 20190107T070000. No zone suffix.
std::string icalDateTime(const DateTime& t);

// The PRODID of the calendars this build publishes:
// "-//<publisher domain>/kerbday 0.2//EN".
std::string_view calendarProductID();

}  // namespace kerbday
