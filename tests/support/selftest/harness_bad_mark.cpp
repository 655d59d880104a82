// With harness_fixture.cpp: a mark that matches no case, which the listing must refuse.
#include "tests/support/own_process.h"

QEL_OWN_PROCESS(Marked, NoSuchCase, "a mark that matches nothing");
