#include "programs.h"

const std::string &zarvik_binary()
{
    static const std::string path = ZARVIK_BINARY;
    return path;
}

const std::string &stand_in_binary()
{
    static const std::string path = ZARVIK_SIM_BINARY;
    return path;
}

std::string example(const std::string &name)
{
    return std::string(ZARVIK_SOURCE_DIR) + "/examples/" + name;
}

process_result_t run_zarvik_process(const std::vector<std::string> &args,
                                    std::chrono::milliseconds limit, interrupt_t interrupt,
                                    streams_t streams)
{
    std::vector<std::string> argv{zarvik_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, limit, interrupt, streams);
}
