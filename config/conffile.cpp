/*
 * Hands out configuration store handles and name lists with clear ownership. Loading first
 * releases the handle held before, so an object owns at most one at a time. Store errors reach the
 * caller through its own pointer or are turned into text and freed.
 */
#include "conffile.h"

#include "clientconfig.h"

#include <cstdlib>

std::string TakeMessage(DadAraError *&error)
{
    std::string out = error && error->message ? error->message : "";
    DadAraFreeError(error);
    error = nullptr;
    return out;
}

bool ConfigFile::Load(const char *instance, int machineScope, DadAraError **error)
{
    Release();
    return DadAraConfLoad(instance, machineScope, &config_, error) != 0;
}

bool ConfigFile::Load(DadAraError **error)
{
    return Load(configDriver, machine, error);
}

bool ConfigFile::Release(std::string *message)
{
    if (message)
        message->clear();
    if (!config_)
        return true;
    DadAraError *error = nullptr;
    bool ok = DadAraConfFree(config_, &error) != 0;
    // Cleared even when freeing failed, so the destructor or a later Load does not free the same
    // handle twice.
    config_ = nullptr;
    std::string text = TakeMessage(error);
    if (message)
        *message = text;
    return ok;
}

NameList::~NameList()
{
    free(buffer_);
}

NameList::Status NameList::Fetch(const Call &call, DadAraError **error)
{
    free(buffer_);
    buffer_ = nullptr;
    count_ = 0;
    size_t size = 0;
    int count = 0;
    if (!call(nullptr, &size, &count, error))
        return Status::Failed;
    if (size == 0)
        return Status::Ok;
    buffer_ = static_cast<char **>(calloc(1, size));
    if (!buffer_)
        return Status::NoMemory;
    // count_ is still 0 here and is set only after this call succeeds, so a failure leaves an
    // empty list.
    if (!call(buffer_, &size, &count, error))
        return Status::Failed;
    count_ = count;
    return count < 0 ? Status::BadCount : Status::Ok;
}
