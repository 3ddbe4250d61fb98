// The backend on standard input and output, one JSON object per line.
#include <exception>
#include <iostream>

#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/json_lines.h"
#include "shell/worker_pool.h"

int main() {
    using namespace tekamo;
    try {
        std::ios::sync_with_stdio(false);
        WorkerPool workers(default_worker_count());
        const Dispatcher dispatcher{command_table(), &workers};
        LineWriter output(std::cout);
        HeadlessSession session{dispatcher, output};
        run_session(session, std::cin);
    } catch (const std::exception& error) {
        std::cerr << "tekamo-headless: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
