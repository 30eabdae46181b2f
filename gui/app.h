// pontil's start: everything main does, from reading the bridges to the end of the main loop.
// A local helper: the program's own entry, so that main stays one line over the library.
#pragma once

int pontil_main(int argc, char **argv);
