// tolvarin-bridge: the core without windows or GTK, serving the web UI and its IPC on loopback
// so the product can be driven from a real browser.

#include "bridge/run.hpp"

int main(int argc, char** argv) { return tolvarin::bridge::run(argc, argv); }
