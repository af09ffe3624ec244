/* A linked list of 1000 nodes built and freed 10000 times. */
#include <stdlib.h>
struct Node { struct Node* next; int value; };
int main(void) {
    int s = 0;
    for (int r = 0; r < 10000; r++) {
        struct Node* list = 0;
        for (int i = 1; i <= 1000; i++) {
            struct Node* n = malloc(sizeof *n);
            n->next = list, n->value = i, list = n;
        }
        /* Reads next before the node is freed. Each list adds 500500, so the reduction after it
           keeps s far from int overflow. */
        while (list) { struct Node* n = list; s += n->value; list = n->next; free(n); }
        s %= 1000000;
    }
    return s % 256;
}
