/*
 * Makes a private temporary GnuPG home and, on destruction, stops its daemons before deleting the
 * directory they may still be using.
 */
#include "gnupghome.h"

#include "program.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testutil {

GnupgHome::GnupgHome()
{
    char tmpl[] = "/tmp/gXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed for a GnuPG home");
    chmod(tmpl, 0700);
    path_ = tmpl;
}

GnupgHome::~GnupgHome()
{
    StopAgents();
    // With the error code a failed removal is ignored instead of thrown from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void GnupgHome::StopAgents() const
{
    RunProgram({"gpgconf", "--homedir", path_, "--kill", "all"});
}

}  // namespace testutil
