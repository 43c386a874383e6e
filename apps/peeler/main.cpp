// peeler exefile outputfile
#include <cstdio>

#include "apps/peeler/peeler.h"

int main(int argc, char **argv) { return peeler::Peeler_Run(argc, argv, stdout); }
