/*
 * Program entry point that passes the command line unchanged to ferry::FerryMain and returns its
 * exit code.
 */
#include "apps/ferry/ferry.h"

int main(int argc, char *argv[]) { return ferry::FerryMain(argc, argv); }
