// Punches the figures chose, read back from adms.db by rowid for the texts the figures do
// not keep (date and clock), each checked against what the figures said: a row another
// program changed since the figures last looked is left out rather than shown half-true.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <vector>

#include "change_feed.h"
#include "punch_figures.h"

namespace velto::web {

// One read transaction. `chosen` with the texts the figures hold for each. Nothing when the
// file cannot be read.
struct ChosenPunch {
  FigurePunch punch;
  std::string serial, employee;
};
std::optional<std::vector<FeedChange>> readPunchRows(sqlite3* db, const std::vector<ChosenPunch>& chosen);

}  // namespace velto::web
