// The desktop program, TovikPellacor.
#include <string>
#include <vector>

#include "shell/desktop_program.h"

int main(int argc, char** argv) { return tovik::shell::run_desktop(std::vector<std::string>(argv, argv + argc)); }
