// The desktop program's entry: everything happens in run.
#include "app/app_run.h"

int main(int argc, char** argv) {
    return tekamo::run(argc, argv);
}
