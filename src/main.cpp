// The tolvarin program: everything starts in lib::run.

#include "lib/run.hpp"

int main(int argc, char** argv) { return tolvarin::lib::run(argc, argv); }
