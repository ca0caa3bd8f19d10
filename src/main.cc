#include "cli/entry.h"

int main(int argc, char** argv) { return qv::cli::run_entry(argc, argv); }
