#include "programs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::string &linux_zarvik_binary()
{
#ifdef ZARVIK_LINUX_BINARY
    static const std::string path = ZARVIK_LINUX_BINARY;
    return path;
#else
    return zarvik_binary();
#endif
}

bool zarvik_under_wine()
{
#ifdef ZARVIK_WINE_PREFIX
    return true;
#else
    return false;
#endif
}

int zarvik_stopped_status(int signal)
{
    constexpr unsigned status_control_c_exit = 0xC000013Au;
    return zarvik_under_wine() ? static_cast<int>(status_control_c_exit & 0xFF) : -signal;
}

std::string example(const std::string &name)
{
    return std::string(ZARVIK_SOURCE_DIR) + "/examples/" + name;
}

std::string examples_dir()
{
    return std::string(ZARVIK_SOURCE_DIR) + "/examples";
}

std::vector<std::string> zarvik_command(const std::vector<std::string> &args)
{
#ifdef ZARVIK_WINE_PREFIX
    // wine-run makes the prefix on first use and then becomes wine itself, so that a signal
    // sent to the started process reaches zarvik.exe.
    std::vector<std::string> argv{ZARVIK_WINE_RUN, ZARVIK_WINE_PREFIX, zarvik_binary()};
#else
    std::vector<std::string> argv{zarvik_binary()};
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

process_result_t run_zarvik_process(const std::vector<std::string> &args,
                                    std::chrono::milliseconds limit, interrupt_t interrupt,
                                    streams_t streams, const std::vector<std::string> &extra_env)
{
    return run_process(zarvik_command(args), limit, interrupt, streams, extra_env);
}

std::vector<std::string> fake_driver_env(const std::string &pty, const std::string &flags_file,
                                         const std::string &log_file, const std::string &mode)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    asan_options += "verify_asan_link_order=0";
    return {
        std::string("LD_PRELOAD=") + ZARVIK_FAKE_DRIVER,
        "ZARVIK_FAKE_DRIVER_DEVICE=" + pty,
        "ZARVIK_FAKE_DRIVER_FLAGS=" + flags_file,
        "ZARVIK_FAKE_DRIVER_LOG=" + log_file,
        "ZARVIK_FAKE_DRIVER_MODE=" + mode,
        "ASAN_OPTIONS=" + asan_options,
    };
}

#ifdef ZARVIK_WINE_PREFIX

namespace {

constexpr int first_com_port = 40;
constexpr int last_com_port = 255;

void ensure_wine_prefix()
{
    static const bool made = [] {
        const process_result_t run =
            run_process({ZARVIK_WINE_RUN, ZARVIK_WINE_PREFIX}, std::chrono::minutes(3));
        if (run.status != 0)
            throw std::runtime_error("cannot make the wine prefix: " + run.err);
        return true;
    }();
    static_cast<void>(made);
}

std::string link_path(int number)
{
    return std::string(ZARVIK_WINE_PREFIX) + "/dosdevices/com" + std::to_string(number);
}

}  // namespace

zarvik_port_t zarvik_port_for(const std::string &pty)
{
    ensure_wine_prefix();
    const std::string locks = std::string(ZARVIK_WINE_PREFIX) + ".ports";
    if (mkdir(locks.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + locks + ": " + std::strerror(errno));
    for (int number = first_com_port; number <= last_com_port; number++) {
        const std::string lock_path = locks + "/com" + std::to_string(number);
        const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        const std::string link = link_path(number);
        unlink(link.c_str());
        if (symlink(pty.c_str(), link.c_str()) != 0) {
            const int error = errno;
            close(lock);
            throw std::runtime_error("cannot link " + link + ": " + std::strerror(error));
        }
        return {"COM" + std::to_string(number), lock};
    }
    throw std::runtime_error("no free COM port number in the wine prefix");
}

void zarvik_port_release(zarvik_port_t &port)
{
    if (port.lock_fd < 0)
        return;
    unlink(link_path(std::stoi(port.name.substr(3))).c_str());
    close(port.lock_fd);
    port.lock_fd = -1;
}

#else

zarvik_port_t zarvik_port_for(const std::string &pty)
{
    return {pty, -1};
}

void zarvik_port_release(zarvik_port_t &)
{
}

#endif
