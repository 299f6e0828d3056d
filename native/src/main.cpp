/*
 * Program entry point that hands all of its work to qmx::run.
 */
#include "shell/run.h"

// Leaving main without a return statement yields exit status 0 once run returns.
int main() { qmx::run(); }
