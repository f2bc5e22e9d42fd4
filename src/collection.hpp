// One household's collection schedule: Collection is one scheduled job,
// Collections the de-duplicated list of one parse of the council's page.
//
// A Collections is shared by reference (NewCollections). Add and EmitICal take
// its mutex; Len, Less, Swap and List do not, so a caller that may race with a
// sort holds Lock() while it uses them. The mutex is not recursive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bin.hpp"
#include "platform/datetime.hpp"

namespace kerbday {

struct CalendarComponent;

struct Collection {
  std::string ID;           // the council's job identifier; the de-duplication key
  DateTime Time;            // scheduled start, held as UTC; zero when unreadable
  kerbday::Bin Bin;         // chosen from Name
  std::string Name;         // "Empty Standard General Waste"
  std::string Description;  // the job's description
};

class Collections {
 public:
  // Appends c unless a collection with the same ID is already present, in
  // which case the earlier one stays and c is dropped.
  void Add(Collection c);

  // The collections in their current order: a view, not a copy.
  std::span<const Collection> List() const { return list; }
  std::int64_t Len() const { return static_cast<std::int64_t>(list.size()); }
  // Earlier time first; at the same instant, the smaller bin kind first.
  bool Less(std::int64_t i, std::int64_t j) const;
  // Exchanges two collections; idIdx keeps the positions of their appending.
  void Swap(std::int64_t i, std::int64_t j);

  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }

  // Sorts the list (left sorted) and builds the VCALENDAR tree: one VEVENT per
  // collection. Holds the mutex while it sorts and reads the list.
  std::unique_ptr<CalendarComponent> EmitICal();

  // The calendar as encodeICal writes EmitICal's tree. Encoded at the first
  // call and kept: a Collections that is being served no longer changes, so
  // every later answer reuses the bytes. Add drops the kept text.
  std::shared_ptr<const std::string> calendarText();

 private:
  std::vector<Collection> list;
  // Ordered rather than hashed: the Ids come from the council's page, and a
  // page can be written whose Ids all share one std::hash value, which would
  // make each Add walk every Id before it.
  std::map<std::string, std::int64_t> idIdx;
  std::mutex mu;
  std::mutex encodeMu;  // held while calendarText encodes; taken before mu
  std::shared_ptr<const std::string> text;  // guarded by mu
};

std::shared_ptr<Collections> NewCollections();

}  // namespace kerbday
