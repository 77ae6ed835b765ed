// velto-admin: the operator's commands on velto's store (see commands.h).
#include <cstdio>

#include "commands.h"

int main(int argc, char** argv) { return velto::admin::runAdmin(argc, argv, stdout); }
