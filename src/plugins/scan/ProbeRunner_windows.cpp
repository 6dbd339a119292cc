/*
 * Creates the probe suspended, places it in a job and resumes it, then empties both pipes between
 * short waits on the process. The findings pipe's handle value travels as a decimal number in the
 * environment block that the host builds; in the child, probeFindingsDescriptor reads it back and
 * wraps it in a C runtime descriptor. After the loop the job is terminated, the exit code is read
 * and mapped to an outcome, with exception codes counted as crashes. Handle closes the kernel
 * handles on every way out.
 */
#include "plugins/scan/ProbeRunner.h"

#include "platform/WideText.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
// Shared by both sides: environmentBlock writes it in the host and openFindingsDescriptor reads it
// in the child.
const wchar_t* const findingsVariable = L"ORVANEL_PROBE_FINDINGS";

// Owns one kernel handle, with null as its only empty state. CreateFileW reports failure as
// INVALID_HANDLE_VALUE, so the constructor turns that into null.
class Handle
{
public:
    Handle() = default;
    explicit Handle(HANDLE value) noexcept : handle(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const noexcept { return handle; }
    // Lets a system call fill in the handle. Use it on an empty object only, since the old value
    // is overwritten without being closed.
    HANDLE* out() noexcept { return &handle; }
    void reset() noexcept
    {
        if (handle != nullptr)
            CloseHandle(handle);
        handle = nullptr;
    }

private:
    HANDLE handle = nullptr;
};

// Strips the line end and full stop from the system's text, because callers add their own: "Access
// is denied.\r\n" becomes "Access is denied". Without a text, error 5 gives "error 5".
std::string systemMessage(DWORD error)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree must release it. IGNORE_INSERTS is needed because no values for
    // placeholders are passed.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? platform::narrow(text) : std::string();
    if (text != nullptr)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument)
{
    // An empty argument has to be quoted too, or it would vanish from the command line and shift
    // the ones after it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i)
    {
        // Backslashes are special only in front of a quote, so a run of them is counted first and
        // written once the next character is known.
        size_t slashes = 0;
        while (i < argument.size() && argument[i] == L'\\')
        {
            ++i;
            ++slashes;
        }
        if (i == argument.size())
        {
            out.append(slashes * 2, L'\\');
            break;
        }
        // One backslash before a quote becomes three: two stand for the backslash and the third
        // escapes the quote.
        if (argument[i] == L'"')
            out.append(slashes * 2 + 1, L'\\');
        else
            out.append(slashes, L'\\');
        out.push_back(argument[i]);
    }
    out.push_back(L'"');
    return out;
}

// Compares without case, as Windows does for variable names. The equals sign must follow directly,
// so a longer name with the same beginning does not match; the length test comes first to keep the
// index in range.
bool sameName(const std::wstring& entry, const wchar_t* name)
{
    const size_t length = wcslen(name);
    if (entry.size() <= length || entry[length] != L'=')
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::towupper(entry[i]) != std::towupper(name[i]))
            return false;
    return true;
}

// The child's environment block: the given entries (or the process's own)
// and the findings pipe's handle, sorted as the system expects.
std::vector<wchar_t> environmentBlock(const std::vector<std::string>& environment, HANDLE findings)
{
    std::vector<std::wstring> entries;
    if (environment.empty())
    {
        if (wchar_t* own = GetEnvironmentStringsW())
        {
            // The system's block is a run of null-terminated strings closed by an empty one, which
            // ends this loop.
            for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1)
                entries.emplace_back(entry);
            FreeEnvironmentStringsW(own);
        }
    }
    else
        for (const std::string& entry : environment)
            entries.push_back(platform::widen(entry.c_str()));
    // An entry of this name may already be there; it is removed so that the child finds only the
    // value added below.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::wstring& e) { return sameName(e, findingsVariable); }),
                  entries.end());
    // An inherited handle has the same value in the child, so the number alone is enough. The pipe
    // must therefore exist before the block is built.
    entries.push_back(std::wstring(findingsVariable) + L"=" +
                      std::to_wstring(reinterpret_cast<uintptr_t>(findings)));
    std::sort(entries.begin(), entries.end(),
              [](const std::wstring& a, const std::wstring& b)
              { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    std::vector<wchar_t> block;
    // The extra 1 copies each entry's terminator. Entries A=1 and B=2 give A=1\0B=2\0, and the
    // null added after the loop closes the block.
    for (const std::wstring& entry : entries)
        block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    block.push_back(L'\0');
    return block;
}

// Reads what is there without waiting; false once the writers are gone.
// Keeps the first `limit` bytes (keepTail: the last ones).
bool drain(HANDLE pipe, std::string& into, size_t limit, bool keepTail, bool& truncated) noexcept
{
    char buffer[8192];
    for (;;)
    {
        // ReadFile would wait on an empty pipe, so the amount present is asked for first. The call
        // fails once the pipe is empty and its writers have closed it.
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
            return true;
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) || got == 0)
            return false;
        try
        {
            if (keepTail)
            {
                // The new bytes go in first and the excess is then cut from the front, so the
                // string briefly exceeds the limit by at most one buffer.
                into.append(buffer, got);
                if (into.size() > limit)
                {
                    into.erase(0, into.size() - limit);
                    truncated = true;
                }
            }
            else
            {
                // With the default limit of 4194304 and 4190000 bytes held, room is 4304, so only
                // that much of an 8192-byte read is kept. Later reads are discarded but still
                // made, so the child does not block on a full pipe.
                const size_t room = limit > into.size() ? limit - into.size() : 0;
                into.append(buffer, std::min<size_t>(room, got));
                if (got > room)
                    truncated = true;
            }
        }
        catch (...)
        {
            // The chunk is lost when memory runs out, but the loop goes on emptying the pipe.
            truncated = true;
        }
    }
}

// An exit code that is an exception's status (severity "error"): the
// process ended by a fault it did not handle.
bool isExceptionCode(DWORD code) noexcept
{
    // Looks at the top four bits only: 0xC0000005 matches, while an ordinary exit code such as 3
    // or a warning such as 0x80000003 does not.
    return (code & 0xF0000000u) == 0xC0000000u;
}

// Gives text such as "exception 0xC0000005 (access violation)"; a code not listed here is shown as
// the number alone.
std::string exceptionText(DWORD code)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
    const char* name = nullptr;
    switch (code)
    {
    case EXCEPTION_ACCESS_VIOLATION:
        name = "access violation";
        break;
    case EXCEPTION_STACK_OVERFLOW:
        name = "stack overflow";
        break;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        name = "illegal instruction";
        break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        name = "integer division by zero";
        break;
    case 0xC0000409u:
        name = "stack buffer overrun";
        break;
    default:
        break;
    }
    return std::string("exception ") + hex + (name != nullptr ? std::string(" (") + name + ")" : "");
}
} // namespace

ProbeOutcome runProbe(const std::vector<std::string>& argv, const ProbeLimits& limits,
                      const std::vector<std::string>& environment) noexcept
{
    ProbeOutcome outcome;
    try
    {
        if (argv.empty())
        {
            outcome.detail = "No probe program was given.";
            return outcome;
        }
        // Only the child's ends are inheritable, and only they are handed on.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle findingsRead, findingsWrite, outputRead, outputWrite;
        if (!CreatePipe(findingsRead.out(), findingsWrite.out(), &inheritable, 1u << 16) ||
            !CreatePipe(outputRead.out(), outputWrite.out(), &inheritable, 1u << 16))
        {
            outcome.detail = "Could not make the probe's pipes: " + systemMessage(GetLastError()) + ".";
            return outcome;
        }
        // CreatePipe made both ends inheritable, so the host's read ends have to be taken out
        // again.
        SetHandleInformation(findingsRead.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(outputRead.get(), HANDLE_FLAG_INHERIT, 0);
        // If NUL cannot be opened, input stays null and is left out of the list below, and the
        // probe starts without a standard input.
        Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));

        // The attribute list keeps a pointer to this array instead of a copy, so the vector must
        // stay alive and unchanged until the process has been created.
        std::vector<HANDLE> inherited{outputWrite.get(), findingsWrite.get()};
        if (input.get() != nullptr)
            inherited.push_back(input.get());
        SIZE_T attributeBytes = 0;
        // This first call is expected to fail; it only reports how many bytes the list needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
        std::vector<unsigned char> attributeStore(attributeBytes);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
        const bool listed =
            attributeBytes > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr);

        STARTUPINFOEXW startup{};
        // The structure size, the list pointer and EXTENDED_STARTUPINFO_PRESENT belong together,
        // so all three depend on listed.
        startup.StartupInfo.cb = listed ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.get();
        startup.StartupInfo.hStdOutput = outputWrite.get();
        startup.StartupInfo.hStdError = outputWrite.get();
        startup.lpAttributeList = listed ? attributes : nullptr;

        // CreateProcessW may write to the command line, hence a mutable string. The program's path
        // is also passed separately, so it is not guessed from the command line at a space.
        std::wstring commandLine;
        for (const std::string& argument : argv)
            commandLine += (commandLine.empty() ? L"" : L" ") + quoted(platform::widen(argument.c_str()));
        std::vector<wchar_t> environmentStore = environmentBlock(environment, findingsWrite.get());
        const std::wstring program = platform::widen(argv[0].c_str());

        // Suspended until it is in the job, so nothing it starts escapes.
        PROCESS_INFORMATION process{};
        const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                            (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
        const BOOL created =
            CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                           environmentStore.data(), nullptr, &startup.StartupInfo, &process);
        // Read at once, because the cleanup calls that follow may replace the thread's last error.
        const DWORD createError = GetLastError();
        if (listed)
            DeleteProcThreadAttributeList(attributes);
        // The child has its own copies now. If the host kept its write ends, drain would never see
        // the pipes close; closing them before the creation would leave nothing to inherit.
        findingsWrite.reset();
        outputWrite.reset();
        input.reset();
        if (!created)
        {
            outcome.detail =
                "Could not start the probe program " + argv[0] + ": " + systemMessage(createError) + ".";
            return outcome;
        }
        Handle processHandle(process.hProcess);
        Handle threadHandle(process.hThread);

        // The job ends everything in it when its last handle closes: at the
        // time limit below, or with the host process.
        Handle job(CreateJobObjectW(nullptr, nullptr));
        bool inJob = false;
        if (job.get() != nullptr)
        {
            // DIE_ON_UNHANDLED_EXCEPTION suppresses the system's error box, which could otherwise
            // keep a crashed probe alive until the time limit.
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limitsInfo{};
            limitsInfo.BasicLimitInformation.LimitFlags =
                JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
            // True only if both steps succeed. Otherwise the probe still runs, and the later
            // TerminateProcess reaches that one process alone.
            inJob = SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limitsInfo,
                                            sizeof(limitsInfo)) &&
                    AssignProcessToJobObject(job.get(), processHandle.get());
        }
        ResumeThread(threadHandle.get());
        threadHandle.reset();

        outcome.started = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limits.timeoutMs, 1));
        bool findingsOpen = true;
        bool outputOpen = true;
        bool outputTruncated = false;
        bool exited = false;
        bool timedOut = false;
        for (;;)
        {
            if (findingsOpen)
                findingsOpen = drain(findingsRead.get(), outcome.findings, limits.findingsLimit, false,
                                     outcome.findingsTruncated);
            if (outputOpen)
                outputOpen =
                    drain(outputRead.get(), outcome.output, limits.outputLimit, true, outputTruncated);
            // Tested after the drains, so the pass that follows the exit still collects the last
            // bytes before leaving.
            if (exited)
                break;
            const auto now = Clock::now();
            if (now >= deadline)
            {
                timedOut = true;
                break;
            }
            // Anonymous pipes cannot be waited on: short waits on the
            // process, the pipes read in between.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // At most 10 ms, or less near the deadline: 3 whole milliseconds left give a wait of
            // 4. The added 1 makes up for the rounding down and avoids a wait of zero.
            const DWORD wait = static_cast<DWORD>(std::min<long long>(left + 1, 10));
            const DWORD waited = WaitForSingleObject(processHandle.get(), wait);
            if (waited == WAIT_OBJECT_0)
                exited = true; // one more read of what is left in the pipes
            else if (waited == WAIT_FAILED)
                break;
        }

        // The probe's whole job goes, whatever it left running.
        DWORD code = 1;
        bool haveCode = false;
        // Processes still running get exit code 1; a probe that has already exited keeps its own
        // code.
        if (inJob)
            TerminateJobObject(job.get(), 1);
        if (!exited)
        {
            // Termination is only requested here, so a wait of up to two seconds follows; until
            // the process has ended there is no exit code to read.
            TerminateProcess(processHandle.get(), 1);
            WaitForSingleObject(processHandle.get(), 2000);
        }
        // STILL_ACTIVE is what the system returns for a process that has not ended, so it counts
        // as having no code.
        haveCode = GetExitCodeProcess(processHandle.get(), &code) && code != STILL_ACTIVE;
        job.reset();

        // Comes before the exit code, since a probe killed at the limit ends with code 1 and would
        // be reported as having failed by itself.
        if (timedOut)
        {
            outcome.status = ProbeOutcome::Status::timedOut;
            outcome.detail = "The probe gave no answer within " + std::to_string(limits.timeoutMs) + " ms.";
        }
        else if (!haveCode)
        {
            // No status to read: finished if the findings are complete, which
            // the caller checks.
            outcome.status = ProbeOutcome::Status::finished;
        }
        else if (code == 0)
            outcome.status = ProbeOutcome::Status::finished;
        else if (isExceptionCode(code))
        {
            // Has to be tested before the general case, which would show the same code as a plain
            // decimal exit status.
            outcome.status = ProbeOutcome::Status::crashed;
            outcome.detail = "The probe ended with " + exceptionText(code) + ".";
        }
        else
        {
            outcome.status = ProbeOutcome::Status::failed;
            outcome.detail = "The probe exited with status " + std::to_string(code) + ".";
        }
    }
    catch (...)
    {
        outcome.status = ProbeOutcome::Status::failed;
        outcome.detail = "The probe could not be run.";
    }
    return outcome;
}

namespace
{
// Works once per process, because it deletes the variable it reads; a second call would return -1.
int openFindingsDescriptor() noexcept
{
    wchar_t value[32];
    const DWORD length = GetEnvironmentVariableW(findingsVariable, value, 32);
    // Zero means unset or empty. A result of 32 or more is the size that would be needed, with the
    // buffer not filled; a 64-bit number has at most 20 digits and fits.
    if (length == 0 || length >= 32)
        return -1;
    // Text that is not a number gives 0, which is refused just like a null handle.
    const unsigned long long handle = std::wcstoull(value, nullptr, 10);
    if (handle == 0)
        return -1;
    // Not handed on to what the plug-in might start.
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), HANDLE_FLAG_INHERIT, 0);
    // Processes started later from here would otherwise find a handle number that has no meaning
    // for them.
    SetEnvironmentVariableW(findingsVariable, nullptr);
    // The descriptor takes over the handle, so closing the descriptor closes the pipe's end.
    // Binary mode keeps newline bytes in the findings from being expanded.
    return _open_osfhandle(static_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
}
} // namespace

int probeFindingsDescriptor() noexcept
{
    // The static runs the opening once, even with several threads calling, and later calls get the
    // same descriptor or the same -1.
    static const int descriptor = openFindingsDescriptor();
    return descriptor;
}
