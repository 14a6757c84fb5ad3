// A short temporary GnuPG home for the tests that run gpg, gpg-agent and the
// smart-card daemon: /tmp/gXXXXXX, mode 0700 (socket paths fail past ~100
// characters, so TMPDIR is not used). Every agent and daemon of the home is
// stopped (gpgconf --homedir H --kill all) and the directory removed when
// the object goes.
#pragma once

#include <string>

namespace testutil {

class GnupgHome {
public:
    // Throws std::runtime_error when no directory can be made.
    GnupgHome();
    ~GnupgHome();
    GnupgHome(const GnupgHome &) = delete;
    GnupgHome &operator=(const GnupgHome &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Stops the agents and daemons of the home now.
    void StopAgents() const;

private:
    std::string path_;
};

}  // namespace testutil
