#include "collection.hpp"

#include <utility>

namespace kerbday {

std::shared_ptr<Collections> NewCollections() { return std::make_shared<Collections>(); }

void Collections::Add(Collection c) {
  std::lock_guard<std::mutex> hold(mu);
  if (idIdx.contains(c.ID)) return;
  idIdx.emplace(c.ID, static_cast<std::int64_t>(list.size()));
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

}  // namespace kerbday
