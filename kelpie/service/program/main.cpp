// kelpie: the HID smart-card daemon.
#include "Startup.h"

int main(int argc, char** argv) { return kelpie::RunDaemon(argc, argv); }
