#include "collection.hpp"

#include <algorithm>
#include <utility>

#include "ical.hpp"

namespace kerbday {

std::shared_ptr<Collections> NewCollections() { return std::make_shared<Collections>(); }

void Collections::Add(Collection c) {
  std::lock_guard<std::mutex> hold(mu);
  if (!idIdx.try_emplace(c.ID, static_cast<std::int64_t>(list.size())).second) return;
  text.reset();
  list.push_back(std::move(c));
}

bool Collections::Less(std::int64_t i, std::int64_t j) const {
  const Collection& a = list[static_cast<std::size_t>(i)];
  const Collection& b = list[static_cast<std::size_t>(j)];
  if (a.Time == b.Time) return a.Bin.value < b.Bin.value;
  return a.Time < b.Time;
}

void Collections::Swap(std::int64_t i, std::int64_t j) {
  using std::swap;
  swap(list[static_cast<std::size_t>(i)], list[static_cast<std::size_t>(j)]);
}

std::unique_ptr<CalendarComponent> Collections::EmitICal() {
  auto cal = std::make_unique<CalendarComponent>();
  cal->name = "VCALENDAR";
  cal->properties.emplace("VERSION", "2.0");
  cal->properties.emplace("PRODID", calendarProductID());

  std::lock_guard<std::mutex> hold(mu);
  // Less's order, stated on the elements so that std::sort can move them.
  std::sort(list.begin(), list.end(), [](const Collection& a, const Collection& b) {
    if (a.Time == b.Time) return a.Bin.value < b.Bin.value;
    return a.Time < b.Time;
  });
  cal->children.reserve(list.size());
  for (const Collection& c : list) {
    auto event = std::make_unique<CalendarComponent>();
    event->name = "VEVENT";
    auto& p = event->properties;
    p.emplace("UID", c.ID);
    p.emplace("DESCRIPTION", c.Name + " " + c.Description);
    p.emplace("SUMMARY", c.Bin.String());
    p.emplace("COLOR", c.Bin.Color());
    std::string start = icalDateTime(c.Time);
    p.emplace("DTSTAMP;VALUE=DATE-TIME", start);
    p.emplace("DTSTART;VALUE=DATE-TIME", std::move(start));
    p.emplace("DTEND;VALUE=DATE-TIME", icalDateTime(c.Time.addSeconds(2 * 60 * 60)));
    cal->children.push_back(std::move(event));
  }
  return cal;
}

std::shared_ptr<const std::string> Collections::calendarText() {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (text) return text;
  }
  // One request encodes; those that ask meanwhile wait for its text rather
  // than each building a tree and a copy of their own, which for a large
  // calendar and many requests at once would be memory enough to matter.
  std::lock_guard<std::mutex> encoding(encodeMu);
  {
    std::lock_guard<std::mutex> hold(mu);
    if (text) return text;
  }
  std::unique_ptr<CalendarComponent> calendar = EmitICal();
  StringWriter out;
  encodeICal(out, *calendar);
  auto encoded = std::make_shared<const std::string>(std::move(out.out));
  std::lock_guard<std::mutex> hold(mu);
  if (!text) text = std::move(encoded);
  return text;
}

}  // namespace kerbday
