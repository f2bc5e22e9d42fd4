// Builds small job-list pages in the council's shape for tests.
#pragma once

#include <string>
#include <vector>

namespace kerbday::testing {

// Holds one job's text, which jobListPage turns into a table row of hidden inputs; an empty list
// still gives the table, without rows.
struct Row {
  std::string id, name, start, description;
  // Last, so that brace lists can leave it out; it becomes a second class beside data-row.
  std::string kind = "non-recyclable-bin-type";
};

inline std::string jobListPage(const std::vector<Row>& rows) {
  std::string html = "<html><body><table class=\"full-job-list-for-posting\">";
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    // Numbered from zero by position: the second row's Id input is BartecSimplifiedJobList[1].Id.
    std::string prefix = "BartecSimplifiedJobList[" + std::to_string(n) + "].";
    // Values go in verbatim, so quotes or ampersands must arrive already escaped.
    auto input = [&](const std::string& field, const std::string& value) {
      return "<input type=\"hidden\" name=\"" + prefix + field + "\" value=\"" + value + "\">";
    };
    html += "<tr class=\"data-row " + r.kind + "\"><td>" + input("Id", r.id) + input("Name", r.name) +
            input("ScheduledStart", r.start) + input("JobDescription", r.description) +
            input("IsRescheduled", "False") + "</td></tr>";
  }
  return html + "</table></body></html>";
}

}  // namespace kerbday::testing
