// zarvik-sim: a simulated STK500v2 programmer and AVR target on a pseudo-terminal, for running
// the real host against without a board (see README.md).
#include "options.h"
#include "serve.h"

int main(int argc, char **argv)
{
    sim_options_t options;
    options_parse(argc, argv, options);
    static sim_t sim;
    serve_start(sim, options);
    return serve(sim);
}
