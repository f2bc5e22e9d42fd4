/*
 * Checks bin names and colours, the list's deduplication, order and kept calendar text, and the
 * zero DateTime. The list tests build entries with at(), which fills in the fields they do not
 * look at, and use two fixed mornings a day apart. Positions follow insertion until Swap or
 * calendarText changes them.
 */
#include "collection.hpp"

#include <gtest/gtest.h>

#include "ical.hpp"

namespace kerbday {
namespace {

Collection at(std::string id, DateTime t, Bin b, std::string name = "n") {
  return Collection{std::move(id), t, b, std::move(name), "d"};
}

const DateTime kMorning = DateTime::fromCivil(2019, 1, 7, 7, 0, 0);
const DateTime kDayBefore = DateTime::fromCivil(2019, 1, 6, 7, 0, 0);

TEST(Bin, NamesAndColours) {
  // Values outside the named bins, here 7 and 255, must behave like Unknown.
  const struct { Bin bin; std::string_view name, color; } cases[] = {
      {Unknown, "Unknown Bin", ""},
      {GeneralWaste, "Black Bin (General Waste)", "black"},
      {MixedRecycling, "Grey Bin (Mixed Recycling)", "silver"},
      {GardenWaste, "Brown Bin (Garden Waste)", "saddlebrown"},
      {Bin{7}, "Unknown Bin", ""},
      {Bin{255}, "Unknown Bin", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bin.String(), c.name);
    EXPECT_EQ(c.bin.Color(), c.color);
  }
}

TEST(Collections, FirstCollectionWithAnIdStays) {
  auto c = NewCollections();
  EXPECT_EQ(c->Len(), 0);
  c->Add(at("1", kMorning, GeneralWaste, "first"));
  c->Add(at("1", kDayBefore, GardenWaste, "second"));
  // An empty id is deduplicated like any other, so four Adds leave two entries.
  c->Add(at("", kMorning, MixedRecycling, "empty id"));
  c->Add(at("", kDayBefore, GardenWaste, "empty id again"));
  ASSERT_EQ(c->Len(), 2);
  EXPECT_EQ(c->List()[0].Name, "first");
  EXPECT_EQ(c->List()[0].Bin, GeneralWaste);
  EXPECT_EQ(c->List()[0].Time, kMorning);
  EXPECT_EQ(c->List()[1].Name, "empty id");
}

TEST(Collections, SwapKeepsDeduplication) {
  auto c = NewCollections();
  c->Add(at("a", kMorning, GeneralWaste));
  c->Add(at("b", kDayBefore, GeneralWaste));
  c->Swap(0, 1);
  EXPECT_EQ(c->List()[0].ID, "b");
  // Both ids have changed places by now, and both must still be refused.
  c->Add(at("a", kDayBefore, GardenWaste));
  c->Add(at("b", kDayBefore, GardenWaste));
  EXPECT_EQ(c->Len(), 2);
  c->Add(at("c", kDayBefore, GardenWaste));
  EXPECT_EQ(c->Len(), 3);
}

TEST(Collections, OrderByTimeThenBinKind) {
  auto c = NewCollections();
  c->Add(at("mixed", kMorning, MixedRecycling));
  c->Add(at("general", kMorning, GeneralWaste));
  c->Add(at("garden-before", kDayBefore, GardenWaste));
  // Half a second after kMorning: comparing whole seconds would call the times equal and leave the
  // decision to the bin.
  c->Add(at("half-second-later", DateTime{kMorning.sec, 500'000'000}, Unknown));
  // Sorting needs a strict order, in which no entry comes before itself.
  EXPECT_FALSE(c->Less(0, 0));
  EXPECT_TRUE(c->Less(1, 0));   // same time: GeneralWaste before MixedRecycling
  EXPECT_FALSE(c->Less(0, 1));
  EXPECT_TRUE(c->Less(2, 0));   // the day before, whatever the bin
  EXPECT_TRUE(c->Less(2, 1));
  EXPECT_TRUE(c->Less(0, 3));   // instants compare to the nanosecond
}

TEST(Collections, CalendarTextIsTheWritersOutputKeptUntilAdd) {
  auto c = NewCollections();
  // Added against the sorted order: the times are equal and GeneralWaste goes first, so index 0
  // later shows whether the list was sorted.
  c->Add(at("mixed", kMorning, MixedRecycling));
  c->Add(at("general", kMorning, GeneralWaste));
  auto text = c->calendarText();
  StringWriter direct;
  encodeICal(direct, *c->EmitICal());
  EXPECT_EQ(*text, direct.out);
  EXPECT_EQ(c->calendarText(), text);  // the same bytes, not encoded again
  EXPECT_EQ(c->List()[0].ID, "general");  // and the list is left sorted

  // Add must drop the kept text; the old one stays readable through text for the comparison.
  c->Add(at("before", kDayBefore, GardenWaste));
  EXPECT_NE(*c->calendarText(), *text);
  EXPECT_NE(c->calendarText()->find("UID:before"), std::string::npos);
}

TEST(DateTime, ZeroIsYearOne) {
  DateTime zero;
  EXPECT_TRUE(zero.isZero());
  // The zero value is midnight on 1 January of year 1, not the 1970 epoch.
  EXPECT_EQ(zero, DateTime::fromCivil(1, 1, 1, 0, 0, 0));
  EXPECT_LT(zero, kDayBefore);
  EXPECT_FALSE(DateTime::now().isZero());
}

}  // namespace
}  // namespace kerbday
