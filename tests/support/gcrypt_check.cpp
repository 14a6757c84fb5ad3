// Linked into the programs that use libgcrypt as a checker (gcrypt_check.h).

// libgcrypt keeps its random pool until the process ends; that is none of
// our leaks.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libgcrypt.so\n";
}
