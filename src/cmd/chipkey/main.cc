/*
 * Hands the whole command line to console::Main, whose result becomes the exit status.
 */
#include "cmd/chipkey/app.h"

int main(int argc, char** argv) { return console::Main(argc, argv); }
