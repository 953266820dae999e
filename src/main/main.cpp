#include "cli/output.hpp"

int main() {
    qvl::print_out_line("qvl " QVL_VERSION);
    return 0;
}
