/*
 * Passes the arguments to application_main, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char **argv) { return application_main(argc, argv); }
