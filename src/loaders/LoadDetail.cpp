#include "loaders/LoadDetail.h"

#include <cstring>
#include <system_error>

namespace
{
thread_local std::string threadDetail;
}

void clearLoadDetail() noexcept
{
    threadDetail.clear();
}

void noteLoadDetail(const std::string& path, const std::string& reason) noexcept
{
    try
    {
        threadDetail = path + ": " + reason;
    }
    catch (...)
    {
        threadDetail.clear();
    }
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
