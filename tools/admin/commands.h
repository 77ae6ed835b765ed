// The commands of velto-admin, each from its arguments (after the command's name) to an exit
// status. Output goes to `out`, messages to standard error; errors leave as AdminError.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velto::admin {

int runTerminals(const std::vector<std::string>& args, FILE* out);
int runExport(const std::vector<std::string>& args, FILE* out);
int runArchive(const std::vector<std::string>& args, FILE* out);
int runMetrics(const std::vector<std::string>& args, FILE* out);

// Runs `argv` as the whole command line: the command dispatch, help, and the one place where
// AdminError and bad options become a message line and an exit status.
int runAdmin(int argc, char** argv, FILE* out);

}  // namespace velto::admin
