/* Force-included into the Swift grammar's external scanner.
 *
 * Its create function allocates calloc(0, sizeof(state)) and then reads and
 * writes the 4-byte state through that pointer: a heap overflow on every
 * Swift parse. Allocating at least one element keeps the state in bounds.
 * <stdlib.h> comes first so that its own declaration of calloc is untouched. */
#include <stdlib.h>
#define calloc(n, size) calloc((n) ? (n) : 1, (size))
