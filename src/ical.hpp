// iCalendar (RFC 5545) component trees and their serializer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

// Writes c and its children as content lines to sink: properties in octet
// order of their names, values escaped, lines folded at 75 octets, CR LF
// after each. Write failures are ignored.
void encodeICal(Writer& sink, const CalendarComponent& c);

}  // namespace kerbday
