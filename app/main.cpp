// The desktop program's entry: everything happens in run.
#include "platform/gtk/app_run.h"

int main(int argc, char** argv) {
    return tekamo::run(argc, argv);
}
