#include "cmd/chipkey-tray/app.h"

int main(int argc, char** argv) { return tray::Main(argc, argv); }
