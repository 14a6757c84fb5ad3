// A program with three known faults, built once with the allocation tracker
// and once without it (for valgrind), so that the two reports can be
// compared: a 24-byte leak, a 10-byte copy to offset 8 of a 16-byte block, and
// a double free. Every other block is freed. The sizes come through volatile
// variables so that the compiler neither sees nor removes the faults.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile size_t leakSize = 24;
volatile size_t blockSize = 16;
volatile size_t copyOffset = 8;
volatile size_t copyLength = 10;
char *volatile kept;

}  // namespace

int main()
{
    kept = static_cast<char *>(malloc(leakSize));  // fault: leak
    if (!kept)
        return 1;
    memset(kept, 'L', leakSize);
    kept = nullptr;  // the last pointer to it is gone

    char source[32] = "0123456789abcdefghijklmnopqrstu";
    char *block = static_cast<char *>(malloc(blockSize));  // fault: overwritten block
    if (!block)
        return 1;
    printf("block at %p\n", static_cast<void *>(block));
    memcpy(block + copyOffset, source, copyLength);  // fault: overwrite
    free(block);

    char *twice = static_cast<char *>(malloc(blockSize));
    if (!twice)
        return 1;
    char *volatile again = twice;
    free(twice);
    free(again);  // fault: double free
    return 0;
}
