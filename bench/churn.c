/* Lists of 1000 two-field nodes made 20000 times, the last 64 of them kept; a list is freed when it is replaced. */
#include <stdlib.h>
struct Node { struct Node* next; int value; };
int main(void) {
    struct Node* keep[64] = {0};
    int s = 0;
    for (int r = 1; r <= 20000; r++) {
        struct Node* list = 0;
        for (int i = 1; i <= 1000; i++) {
            struct Node* n = malloc(sizeof *n);
            n->next = list, n->value = i + r, list = n;
        }
        struct Node* old = keep[r % 64];
        while (old) { struct Node* n = old; s += n->value; old = n->next; free(n); }
        keep[r % 64] = list;
        s %= 1000000;
    }
    return s % 256;
}
