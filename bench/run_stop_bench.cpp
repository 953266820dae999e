// How long the stop of `qvl run` takes to empty the program's tree: from
// Child::stop_tree's word to the keeper until the keeper has reaped every
// process of it, for a wide tree, a deep chain and (as root, with BOMB set
// to a fork bomb's binary) a fork bomb bounded by RLIMIT_NPROC 200 as an
// unused user id, median of a few rounds.
//
//   [BOMB=path] run_stop_bench [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_control/child.hpp"

using namespace qvl;
using namespace qvl::process_control;
using Clock = std::chrono::steady_clock;

namespace {

// The processes below `pid`, counted through the children files.
int descendants(pid_t pid) {
    int n = 0;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        std::ifstream tasks("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        for (pid_t c; tasks >> c;) {
            ++n;
            todo.push_back(c);
        }
    }
    return n;
}

struct Shape {
    const char* name;
    std::string script;
    int processes;  // waited for before the stop
};

// A user id no process runs as: RLIMIT_NPROC counts each process of a user.
unsigned unused_uid() {
    std::vector<unsigned> taken;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            for (unsigned id; ids >> id;) taken.push_back(id);
        }
    }
    unsigned uid = 3000000 + static_cast<unsigned>(::getpid()) % 1000000;
    while (std::find(taken.begin(), taken.end(), uid) != taken.end()) ++uid;
    return uid;
}

double stop_ms(const Shape& shape) {
    std::vector<SecretString> env;
    env.emplace_back("PATH=/usr/bin:/bin");
    const std::string level = (std::filesystem::temp_directory_path() / ("qvl-chain-" + std::to_string(::getpid()))).string();
    Child child = Child::spawn({"/bin/sh", "-c", shape.script, level}, env, {});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (descendants(child.keeper()) < shape.processes) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "%s: the tree never grew to %d processes\n", shape.name, shape.processes);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto began = Clock::now();
    const StillRunning left = child.stop_tree();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::filesystem::remove(level);
    if (left.count != 0 || descendants(child.keeper()) != 0) {
        std::fprintf(stderr, "%s: %d processes left\n", shape.name, left.count);
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    // Each level execs a new shell, as programs do; a chain of plain forks
    // shares its memory map down the chain, which makes the kernel's own
    // exit work grow with the depth.
    const std::string chain =
        "printf '#!/bin/sh\\nif [ \"$1\" -gt 1 ]; then \"$0\" $(($1 - 1)) & wait; else exec sleep 120; fi\\n' "
        "> \"$0\" && chmod +x \"$0\" && exec \"$0\" 1000";
    const Shape shapes[] = {
        // The program, one shell below it and 300 sleeps below that.
        {"302-process tree", "(i=0; while [ $i -lt 300 ]; do sleep 120 & i=$((i + 1)); done; wait) & wait", 302},
        {"1,000-level chain", chain, 1000},
    };
    std::vector<Shape> all(std::begin(shapes), std::end(shapes));
    if (const char* bomb = std::getenv("BOMB"); bomb != nullptr && ::geteuid() == 0) {
        const std::string uid = std::to_string(unused_uid());
        all.push_back({"bounded fork bomb",
                       "exec prlimit --nproc=200 setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups " + bomb,
                       150});
    } else {
        std::printf("(no fork bomb: it needs root and BOMB)\n");
    }
    for (const auto& shape : all) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) ms.push_back(stop_ms(shape));
        std::sort(ms.begin(), ms.end());
        std::printf("%-18s stop to empty tree: median %.1f ms, min %.1f ms, max %.1f ms (%d rounds)\n", shape.name,
                    ms[ms.size() / 2], ms.front(), ms.back(), rounds);
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
