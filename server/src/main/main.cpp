#include <string>
#include <vector>

#include "main/entry.h"

int main(int argc, char** argv) { return wendrill::run_entry(std::vector<std::string>(argv + 1, argv + argc)); }
