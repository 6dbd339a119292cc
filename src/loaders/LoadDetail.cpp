#include "loaders/LoadDetail.h"

#include <cstring>
#include <system_error>

namespace
{
// A plain array, not a std::string: a thread_local with a destructor would
// pin the engine library in memory (dlclose could not unload it). Longer
// details are cut; the paths of real files fit.
constexpr size_t detailCapacity = 4352;
thread_local char threadDetail[detailCapacity];
} // namespace

void clearLoadDetail() noexcept
{
    threadDetail[0] = '\0';
}

void setLoadDetail(std::string_view detail) noexcept
{
    const size_t n = detail.size() < detailCapacity - 1 ? detail.size() : detailCapacity - 1;
    std::memcpy(threadDetail, detail.data(), n);
    threadDetail[n] = '\0';
}

void noteLoadDetail(std::string_view path, std::string_view reason) noexcept
{
    size_t used = 0;
    for (const std::string_view part : {path, std::string_view(": "), reason})
    {
        const size_t room = detailCapacity - 1 - used;
        const size_t n = part.size() < room ? part.size() : room;
        std::memcpy(threadDetail + used, part.data(), n);
        used += n;
    }
    threadDetail[used] = '\0';
}

void noteFileError(const char* path, int errnoValue) noexcept
{
    try
    {
        noteLoadDetail(path != nullptr ? path : "", std::generic_category().message(errnoValue));
    }
    catch (...)
    {
    }
}

std::string loadDetail()
{
    return threadDetail;
}
