#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace {

constexpr DWORD cancel_every_ms = 20;
// Windows ends a process some 5 s after its console closed; the exit should be done by then.
constexpr DWORD close_grace_ms = 4500;

std::atomic<bool> requested{false};   // Ctrl-C, Ctrl-Break or the console closing
std::atomic<bool> leaving{false};     // the run has begun to leave
std::atomic<HANDLE> held_handle{INVALID_HANDLE_VALUE};
std::atomic<const DCB *> held_settings{nullptr};
// A real handle of the main thread (GetCurrentThread gives only a pseudo handle that means
// whichever thread uses it).
HANDLE main_thread = nullptr;

[[noreturn]] void end_process()
{
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (!requested.exchange(true)) {
        // The main thread may be blocked in ReadFile. A cancel that comes before the read has
        // begun does nothing, so it is repeated until the main thread has begun to leave.
        while (!leaving.load()) {
            if (main_thread != nullptr)
                CancelSynchronousIo(main_thread);
            Sleep(cancel_every_ms);
        }
        // Returning from a close event ends the process at once: give the exit its time
        // (the process ends from the main thread when the exit is done).
        if (event == CTRL_CLOSE_EVENT)
            Sleep(close_grace_ms);
        return TRUE;
    }
    // A second request while the exit runs: the programmer is given up on.
    const HANDLE handle = held_handle.load();
    const DCB *settings = held_settings.load();
    if (handle != INVALID_HANDLE_VALUE && settings != nullptr) {
        DCB copy = *settings;
        SetCommState(handle, &copy);
    }
    // No flush: the main thread may hold a stream's lock.
    end_process();
}

}  // namespace

void stop_end_as_requested()
{
    if (!requested.load())
        return;
    std::fflush(nullptr);
    end_process();
}

void stop_install()
{
    static const bool installed = [] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                        0, FALSE, DUPLICATE_SAME_ACCESS);
        return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    }();
    static_cast<void>(installed);
}

bool stop_pending()
{
    return requested.load() && !leaving.load();
}

void stop_begin_exit()
{
    leaving.store(true);
}

void stop_hold_line(HANDLE handle, const DCB *settings)
{
    held_settings.store(settings);
    held_handle.store(handle);
}

void stop_release_line()
{
    held_handle.store(INVALID_HANDLE_VALUE);
    held_settings.store(nullptr);
}
