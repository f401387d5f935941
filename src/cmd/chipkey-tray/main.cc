/*
 * Starts the tray agent by passing its arguments to tray::Main.
 */
#include "cmd/chipkey-tray/entry.h"

int main(int argc, char** argv) { return tray::Main(argc, argv); }
