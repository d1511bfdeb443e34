#include "link/platform/stop.h"
#include "link/platform/stop_line.h"

#include "link/platform/clock.h"

#include <atomic>
#include <cstdio>

#include <windows.h>

namespace {

// Windows ends a process some 5 s after its console closed; the exit is over well before.
constexpr DWORD close_grace_ms = 4500;

// Set by the first request and by the start of the leave: stop_read_deadline.
std::atomic<std::int64_t> request_time{clock_never};
std::atomic<std::int64_t> leave_start{clock_never};
std::atomic<bool> leaving{false};     // the run has begun to leave
// The first request's event (CTRL_C_EVENT is 0, so none is another value).
constexpr DWORD no_event = MAXDWORD;
std::atomic<DWORD> requested_event{no_event};
std::atomic<HANDLE> held_handle{INVALID_HANDLE_VALUE};
std::atomic<const DCB *> held_settings{nullptr};
// A real handle of the main thread (GetCurrentThread gives only a pseudo handle that means
// whichever thread uses it).
HANDLE main_thread = nullptr;
// Whether the main thread is inside a read, and the lock that keeps it from leaving the read
// (and starting a write) between the handler's test of that and its cancel.
SRWLOCK read_lock = SRWLOCK_INIT;
bool in_read = false;

[[noreturn]] void end_process()
{
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // Named before the deadline shows the request: the exit may read the name at once.
    DWORD none_yet = no_event;
    requested_event.compare_exchange_strong(none_yet, event);
    std::int64_t none = clock_never;
    if (request_time.compare_exchange_strong(none, clock_now())) {
        // A read blocked in ReadFile looks at its new deadline at once; a read still to come
        // takes it from the start, and one that the cancel does not reach (wine does not
        // cancel a blocked ReadFile) within its next slice.
        stop_cancel_read();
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
    if (request_time.load() == clock_never)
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

const char *stop_request_name()
{
    switch (requested_event.load()) {
    case no_event: return nullptr;
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    default: return "the console closing";
    }
}

bool stop_pending()
{
    return request_time.load() != clock_never && !leaving.load();
}

bool stop_requested()
{
    return request_time.load() != clock_never;
}

std::int64_t stop_read_deadline()
{
    return stop_deadline_of(request_time.load(), leave_start.load());
}

std::int64_t stop_end_deadline()
{
    const std::int64_t request = request_time.load();
    return request == clock_never ? clock_never : request + stop_bound_ms * clock_ticks_per_ms;
}

void stop_begin_exit()
{
    leaving.store(true);
}

void stop_begin_leave()
{
    leave_start.store(clock_now());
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

void stop_read_begin()
{
    AcquireSRWLockExclusive(&read_lock);
    in_read = true;
    ReleaseSRWLockExclusive(&read_lock);
}

void stop_read_end()
{
    AcquireSRWLockExclusive(&read_lock);
    in_read = false;
    ReleaseSRWLockExclusive(&read_lock);
}

bool stop_cancel_read()
{
    AcquireSRWLockExclusive(&read_lock);
    const bool cancelled = in_read && main_thread != nullptr;
    if (cancelled)
        CancelSynchronousIo(main_thread);
    ReleaseSRWLockExclusive(&read_lock);
    return cancelled;
}
