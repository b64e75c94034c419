// The program's entry: the main run returns the exit code.
#include "driver/main_run.h"

extern char** environ;

int main(int argc, char** argv) {
    return kuv::main_run(argc, argv, environ);
}
